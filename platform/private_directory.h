#pragma once
// A new directory that only its owner may use, made inside an opened parent for one
// piece of work and removed again unless that work completes: a failure, an exception
// or a termination request anywhere in between leaves nothing of it behind.
//
//   PrivateDirectory work(parent, name);   // EEXIST when name is taken: never reused
//   fill(*work);                           // throws: work is removed with its contents
//   work.commit();                         // done: it stays
//
// The removal runs while the handle is still open, so an advisory lock the work took
// on it holds until the directory is gone. It is best effort: the failure that led to
// it is the one worth reporting, so its own is swallowed.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/directory.h"

namespace lw {

// The modes of private work: the directory and the files written into it.
inline constexpr std::uint32_t privateDirectoryMode = 0700;
inline constexpr std::uint32_t privateFileMode = 0600;

class PrivateDirectory {
 public:
  // Makes `name` in parent with exactly privateDirectoryMode and opens it. Whatever
  // already stands at name (EEXIST) is never this object's, and is left alone.
  PrivateDirectory(Directory& parent, std::string name);
  // The work moves with it; what is left behind owns nothing and removes nothing.
  PrivateDirectory(PrivateDirectory&& other) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  // Removes the directory with everything in it unless commit() was called.
  ~PrivateDirectory();

  Directory& operator*() const { return *directory_; }
  Directory* operator->() const { return directory_.get(); }
  const std::string& name() const { return name_; }

  // The work is complete: the directory stays when this object ends.
  void commit() noexcept { parent_ = nullptr; }

 private:
  Directory* parent_;  // null once committed or moved from
  std::string name_;
  std::unique_ptr<Directory> directory_;
};

}  // namespace lw
