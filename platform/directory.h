#pragma once
// An open directory, and every operation on the items directly inside it. Each call
// names one item by a single name (never a path; "", ".", ".." and names with "/" fail
// with EINVAL) and works relative to the descriptor opened once, so renaming the
// directory's path, or swapping it for a symbolic link, after the open cannot redirect
// any of them. No operation follows a final link.
//
// Modes given at creation are exact: the umask narrows nothing, and a new item is
// owner-only until it has its mode, so no caller sets a mode again after creating.
//
// A run that builds a directory which a later run might take for abandoned work holds
// an advisory lock on it (flock), which ends with the handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_handles.h"

namespace lw {

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::other;  // of the entry itself, never of a link's target
  bool operator==(const DirectoryEntry&) const = default;
};

enum class LockKind { shared, exclusive };

class Directory {
 public:
  virtual ~Directory() = default;

  // The directory itself, as its descriptor sees it (fstat, fchmod).
  virtual FileStatus status() const = 0;
  virtual void setPermissions(std::uint32_t permissions) = 0;
  // flock without waiting: false when another open directory holds a lock that
  // conflicts. A second call changes the kind of the lock held.
  virtual bool tryLock(LockKind kind) = 0;
  virtual void unlock() = 0;

  // The entries ("." and ".." left out), in no particular order.
  virtual std::vector<DirectoryEntry> list() = 0;
  virtual FileStatus itemStatus(const std::string& name) = 0;
  // A directory inside this one; a link is refused (ELOOP), anything else too (ENOTDIR).
  virtual std::unique_ptr<Directory> openDirectory(const std::string& name) = 0;
  // mkdir with exactly `permissions`, then open; EEXIST when name exists (whatever is
  // there, a link too, is left as it is).
  virtual std::unique_ptr<Directory> createDirectory(const std::string& name,
                                                     std::uint32_t permissions) = 0;
  // A new directory, exactly 0700, named namePrefix and 16 random hex digits; returns
  // its name. A prefix holding "/" fails with EINVAL.
  virtual std::string createUniqueDirectory(std::string_view namePrefix) = 0;
  // O_RDONLY | O_NOFOLLOW | O_NONBLOCK: a link fails with ELOOP.
  virtual std::unique_ptr<ReadableFile> openForReading(const std::string& name) = 0;
  // chmod of the item itself; a link is refused (ELOOP).
  virtual void setItemPermissions(const std::string& name, std::uint32_t permissions) = 0;
  // A new temporary file beside name, written, flushed, given exactly `permissions` and
  // renamed over it (replacing a link at name, never writing through it); on failure
  // the temporary file is gone and a previous file at name untouched.
  virtual void writeFileAtomically(const std::string& name, std::string_view bytes,
                                   std::uint32_t permissions) = 0;
  // Renames the item at sourcePath (a path; its last component is not followed) to
  // name in this directory, replacing as rename() does; the item keeps its mode. Across
  // file systems it copies (links recreated as links, modes kept) under a hidden
  // temporary name beside name, flushes, renames that over name and then removes the
  // source; until that rename, a failure leaves source and target as they were.
  virtual void moveIn(const std::string& sourcePath, const std::string& name) = 0;
  // Removes a file, or a directory with everything below it; links are removed, never
  // followed. A missing name is not an error.
  virtual void removeTree(const std::string& name) = 0;

  // The steps of replacing one item of this directory with another.
  // Whether the current user may create, rename and remove items here
  // (faccessat(W_OK, AT_EACCESS) on the directory itself).
  virtual bool isWritable() = 0;
  // Copies the tree at sourcePath (a path; its last component is not followed) to the
  // new name `name` here (EEXIST when it exists), directories and regular files with
  // their permission bits: a link anywhere in it fails (ELOOP), a FIFO, socket or device
  // too (EOPNOTSUPP), a directory copied into itself too (EINVAL); it stays private
  // until complete, and a failure leaves nothing. Where the tree and this directory share a
  // file system and every file of the tree has one link, belongs to the effective user,
  // is writable by nobody else and is open for writing nowhere, the files are new links
  // to the source's inodes; else clones of their extents where the file system can;
  // else copies. Not flushed: flushTree makes it durable.
  virtual void copyIn(const std::string& sourcePath, const std::string& name) = 0;
  // Makes exactly the tree at `name` durable: fdatasync of each of its regular files,
  // fsync of each of its directories, then of this directory. Links are not followed.
  virtual void flushTree(const std::string& name) = 0;
  // Runs work; meanwhile what is written below this directory is handed to the disk as
  // it comes (without waiting for it), so that a flushTree afterwards has little left
  // to wait for. Best effort, never followed through a link; work's failure is thrown.
  virtual void writeBackWhile(const std::function<void()>& work) = 0;
  // renameat2 of two items of this directory: never replacing (EEXIST when `to`
  // exists), or swapping two existing items atomically (EINVAL where the file system
  // cannot).
  virtual void renameWithoutReplacing(const std::string& from, const std::string& to) = 0;
  virtual void exchangeItems(const std::string& first, const std::string& second) = 0;
  // fsync of the directory itself, so that the renames inside it are durable.
  virtual void synchronize() = 0;
  // A path that names this very directory for as long as the handle is open, whatever
  // becomes of the path it was opened by, for the tools and checks that take paths
  // (on Linux /proc/<pid>/fd/<n>/., which the program's own children can follow too;
  // the final "." keeps it usable by opens that refuse a final link, so it must not be
  // normalised away).
  // Only for work inside the run: never printed or kept.
  virtual std::string descriptorPath() const = 0;

  // Removal through a held directory, for trees that someone else may re-point the
  // name of (a directory writable by a group): what is removed is what was opened.
  // Everything inside this directory, relative to its own descriptor, on up to
  // `threads` threads; links are removed, never followed. The directory itself stays.
  virtual void removeContents(unsigned threads) = 0;
  // rmdir of `name` here while it still reaches `expected` (ESTALE otherwise); rmdir
  // refuses a directory with entries (ENOTEMPTY), so a directory swapped in under the
  // name after the check is never emptied or removed.
  virtual void removeEmptyDirectory(const std::string& name, const FileIdentity& expected) = 0;
  // Plain renameat of two items of this directory, replacing as rename() does: only for
  // file systems that refuse renameWithoutReplacing (EINVAL), onto a name checked free
  // just before.
  virtual void renameItem(const std::string& from, const std::string& to) = 0;
};

// Forwards every call to a directory it owns; subclass it to change one call.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<Directory> target) : target_(std::move(target)) {}
  FileStatus status() const override { return target_->status(); }
  void setPermissions(std::uint32_t permissions) override { target_->setPermissions(permissions); }
  bool tryLock(LockKind kind) override { return target_->tryLock(kind); }
  void unlock() override { target_->unlock(); }
  std::vector<DirectoryEntry> list() override { return target_->list(); }
  FileStatus itemStatus(const std::string& name) override { return target_->itemStatus(name); }
  std::unique_ptr<Directory> openDirectory(const std::string& name) override {
    return target_->openDirectory(name);
  }
  std::unique_ptr<Directory> createDirectory(const std::string& name,
                                             std::uint32_t permissions) override {
    return target_->createDirectory(name, permissions);
  }
  std::string createUniqueDirectory(std::string_view namePrefix) override {
    return target_->createUniqueDirectory(namePrefix);
  }
  std::unique_ptr<ReadableFile> openForReading(const std::string& name) override {
    return target_->openForReading(name);
  }
  void setItemPermissions(const std::string& name, std::uint32_t permissions) override {
    target_->setItemPermissions(name, permissions);
  }
  void writeFileAtomically(const std::string& name, std::string_view bytes,
                           std::uint32_t permissions) override {
    target_->writeFileAtomically(name, bytes, permissions);
  }
  void moveIn(const std::string& sourcePath, const std::string& name) override {
    target_->moveIn(sourcePath, name);
  }
  void removeTree(const std::string& name) override { target_->removeTree(name); }
  bool isWritable() override { return target_->isWritable(); }
  void copyIn(const std::string& sourcePath, const std::string& name) override {
    target_->copyIn(sourcePath, name);
  }
  void flushTree(const std::string& name) override { target_->flushTree(name); }
  void writeBackWhile(const std::function<void()>& work) override {
    target_->writeBackWhile(work);
  }
  void renameWithoutReplacing(const std::string& from, const std::string& to) override {
    target_->renameWithoutReplacing(from, to);
  }
  void exchangeItems(const std::string& first, const std::string& second) override {
    target_->exchangeItems(first, second);
  }
  void synchronize() override { target_->synchronize(); }
  std::string descriptorPath() const override { return target_->descriptorPath(); }
  void removeContents(unsigned threads) override { target_->removeContents(threads); }
  void removeEmptyDirectory(const std::string& name, const FileIdentity& expected) override {
    target_->removeEmptyDirectory(name, expected);
  }
  void renameItem(const std::string& from, const std::string& to) override {
    target_->renameItem(from, to);
  }

 protected:
  std::unique_ptr<Directory> target_;
};

}  // namespace lw
