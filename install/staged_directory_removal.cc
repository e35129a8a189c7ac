#include "install/staged_directory_removal.h"

#include <memory>

#include "base/paths.h"
#include "install/application_replacement.h"

namespace lw {

PendingRemovals setStagedDirectoryAside(Platform& platform,
                                        const std::string& stagedDirectory) noexcept {
  PendingRemovals removals;
  try {
    const std::string staged = paths::standardized(stagedDirectory);
    const std::string name = paths::lastComponent(staged);
    std::shared_ptr<Directory> staging = platform.fileSystem.openDirectory(paths::parent(staged));
    std::unique_ptr<Directory> held = staging->openDirectory(name);
    // A live run still working in it (another apply-install from the same preparation).
    if (!lockForThisRun(*held)) return removals;
    const std::string hidden = std::string(removedStagedPrefix) + platform.system.randomUUID();
    renameOntoFreeName(*staging, name, hidden);
    if (staging->itemStatus(hidden).identity != held->status().identity) {
      // Not what was opened: put it back and leave it alone.
      try {
        renameOntoFreeName(*staging, hidden, name);
      } catch (...) {
      }
      return removals;
    }
    try {
      staging->synchronize();
    } catch (...) {
    }
    removals.add(std::move(staging), hidden, std::move(held));
  } catch (...) {
    // S stays as it is.
  }
  return removals;
}

}  // namespace lw
