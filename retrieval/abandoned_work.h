#pragma once
// Directories that a run builds and that a later run may have to remove because the
// first was killed or lost power: the download directory under the temporary root,
// a staged update directory without its receipt. The run that builds one holds an
// advisory lock on it (flock, released with its descriptor, so also by a kill); a
// clean-up removes only directories that nobody holds.
//
// A directory exists for a moment before its maker has locked it. The two sides agree
// on the parent so that no clean-up can see it then: the maker holds the parent shared
// while it creates and locks, a clean-up holds it exclusively while it looks and removes.

#include <functional>

#include "platform/platform.h"

namespace lw::AbandonedWork {

// Holds `parent` shared while a new directory is made and locked in it. Waits a little
// for a clean-up in progress, then goes on without the lock: that is safe, because a
// clean-up lists its candidates once, right when it takes its lock, so a directory made
// after the wait is never among them; and it keeps a stranger who holds the lock (the
// temporary root is shared by every user) from stopping the run.
class CreationGuard {
 public:
  CreationGuard(Directory& parent, SystemServices& system);
  ~CreationGuard();
  CreationGuard(const CreationGuard&) = delete;
  CreationGuard& operator=(const CreationGuard&) = delete;

 private:
  Directory& parent_;
  bool locked_ = false;
};

// Removes each entry of parent that isCandidate accepts, that no live run holds, and
// that isAbandoned (looking inside it while it is locked) confirms. Nothing is done
// while another run holds parent; every failure is ignored, since clearing old work
// must never change the answer of this run.
void removeUnheld(Directory& parent, const std::function<bool(const DirectoryEntry&)>& isCandidate,
                  const std::function<bool(Directory&)>& isAbandoned) noexcept;

}  // namespace lw::AbandonedWork
