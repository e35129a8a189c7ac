#pragma once
// Trees that a run has taken out of their places and still holds open, to be removed
// after the user no longer waits for them: the previous application under its hidden
// name, the staged update directory under its hidden name. Each is removed through the
// descriptor of the very directory that was verified or created (its contents relative
// to it, then its own entry by rmdir, which refuses a directory that is not empty), so
// a directory that someone renames in under the same name is never emptied.
//
// Whatever a run does not get to remove (it is killed, a removal fails) keeps its
// hidden name, and a later run sweeps it (install/abandoned_replacement_sweep.h).

#include <memory>
#include <string>
#include <vector>

#include "platform/directory.h"

namespace lw {

// The threads a removal runs on: more than a few only wait for the same disk.
inline constexpr unsigned removalThreads = 6;

// Removes `name` of parent, which must be the directory `held`: the contents through
// held, then the entry by rmdir while it still reaches held. Throws the first failure.
void removeHeldTree(Directory& parent, const std::string& name, Directory& held,
                    unsigned threads = 1);

// Locks a tree this run builds or holds, so that no other run's sweep or recovery takes
// it for abandoned. False only when another handle holds a lock on it. A file system
// that cannot lock at all (an error) counts as locked: the sweeps cannot lock there
// either, and then leave everything alone.
bool lockForThisRun(Directory& held);

class PendingRemovals {
 public:
  PendingRemovals() = default;
  PendingRemovals(PendingRemovals&&) noexcept = default;
  PendingRemovals& operator=(PendingRemovals&&) noexcept = default;

  void add(std::shared_ptr<Directory> parent, std::string name, std::unique_ptr<Directory> held);
  void append(PendingRemovals&& other);
  bool empty() const { return trees_.empty(); }
  // The hidden names still to be removed, in the order they were added.
  std::vector<std::string> names() const;

  // Removes every tree, one after another, each on `threads` threads. Failures are
  // ignored: the outcome of the run is already recorded, and what stays is swept later.
  void run(unsigned threads = removalThreads) noexcept;

 private:
  struct Tree {
    std::shared_ptr<Directory> parent;
    std::string name;
    std::unique_ptr<Directory> held;
  };
  std::vector<Tree> trees_;
};

}  // namespace lw
