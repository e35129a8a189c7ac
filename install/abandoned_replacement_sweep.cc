#include "install/abandoned_replacement_sweep.h"

#include <functional>
#include <memory>
#include <string_view>

#include "base/paths.h"
#include "install/application_replacement.h"
#include "install/pending_removals.h"
#include "install/staged_directory_removal.h"

namespace lw::UpdateInstaller {
namespace {

constexpr std::string_view resultTemporaryPrefix = ".last-install-result.json.tmp-";

// Removes each entry of parent that `isOurs` accepts, that belongs to the user and that
// no live run holds, while holding parent exclusively.
void sweep(Platform& platform, Directory& parent,
           const std::function<bool(const DirectoryEntry&)>& isOurs) {
  if (!parent.tryLock(LockKind::exclusive)) return;
  const std::uint32_t user = platform.system.effectiveUserId();
  for (const DirectoryEntry& entry : parent.list()) {
    try {
      if (!isOurs(entry)) continue;
      if (entry.kind == FileKind::regular) {
        if (parent.itemStatus(entry.name).ownerUserId == user) parent.removeTree(entry.name);
        continue;
      }
      const std::unique_ptr<Directory> held = parent.openDirectory(entry.name);
      if (held->status().ownerUserId != user || !held->tryLock(LockKind::exclusive)) continue;
      removeHeldTree(parent, entry.name, *held, removalThreads);
    } catch (...) {
      // One that cannot be looked at or removed stays; the others are still tried.
    }
  }
  parent.unlock();
}

}  // namespace

void sweepAbandonedReplacements(Platform& platform, const std::string& installedApplication,
                                const std::string& stagedDirectory) noexcept {
  try {
    const DirectoryAndName parts = splitInstalledPath(installedApplication);
    const std::unique_ptr<Directory> destination =
        platform.fileSystem.openDirectory(parts.directory);
    // I must stand: then none of the hidden items is the only application left.
    if (destination->itemStatus(parts.name).kind == FileKind::directory)
      sweep(platform, *destination, [](const DirectoryEntry& entry) {
        return entry.kind == FileKind::directory &&
               (entry.name.starts_with(incomingCopyPrefix) || entry.name.starts_with(backupPrefix));
      });
  } catch (...) {
  }
  try {
    const std::string staging = paths::parent(paths::standardized(stagedDirectory));
    const std::unique_ptr<Directory> directory = platform.fileSystem.openDirectory(staging);
    sweep(platform, *directory, [](const DirectoryEntry& entry) {
      return (entry.kind == FileKind::directory && entry.name.starts_with(removedStagedPrefix)) ||
             (entry.kind == FileKind::regular && entry.name.starts_with(resultTemporaryPrefix));
    });
  } catch (...) {
  }
}

}  // namespace lw::UpdateInstaller
