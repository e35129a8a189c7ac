#include "retrieval/abandoned_work.h"

#include <chrono>

#include "platform/posix/termination.h"

namespace lw::AbandonedWork {

namespace {

constexpr auto longestWait = std::chrono::seconds(2);
constexpr auto pollInterval = std::chrono::milliseconds(10);

}  // namespace

CreationGuard::CreationGuard(Directory& parent, SystemServices& system) : parent_(parent) {
  const auto deadline = system.monotonicNow() + longestWait;
  while (!(locked_ = parent_.tryLock(LockKind::shared)) && system.monotonicNow() < deadline) {
    Termination::throwIfRequested();
    system.sleepFor(pollInterval);
  }
}

CreationGuard::~CreationGuard() {
  if (!locked_) return;
  try {
    parent_.unlock();
  } catch (...) {
    // The lock ends with the descriptor at the latest.
  }
}

void removeUnheld(Directory& parent, const std::function<bool(const DirectoryEntry&)>& isCandidate,
                  const std::function<bool(Directory&)>& isAbandoned) noexcept {
  try {
    if (!parent.tryLock(LockKind::exclusive)) return;
    for (const DirectoryEntry& entry : parent.list()) {
      try {
        if (entry.kind != FileKind::directory || !isCandidate(entry)) continue;
        const std::unique_ptr<Directory> candidate = parent.openDirectory(entry.name);
        // Held by a live run, or by a maker that could not wait for the parent's lock.
        if (!candidate->tryLock(LockKind::exclusive) || !isAbandoned(*candidate)) continue;
        // Removed while still locked, so no other clean-up starts on it meanwhile.
        parent.removeTree(entry.name);
      } catch (...) {
        // One that cannot be looked at or removed stays; the others are still tried.
      }
    }
    parent.unlock();
  } catch (...) {
    // Old work stays for a later run.
  }
}

}  // namespace lw::AbandonedWork
