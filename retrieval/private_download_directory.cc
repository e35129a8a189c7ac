#include "retrieval/private_download_directory.h"

#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "retrieval/abandoned_work.h"

namespace lw {

PrivateDownloadDirectory::PrivateDownloadDirectory(Platform& platform) {
  const std::string rootPath = platform.fileSystem.temporaryDirectoryRoot();
  root_ = platform.fileSystem.openDirectory(rootPath);
  AbandonedWork::CreationGuard guard(*root_, platform.system);
  name_ = root_->createUniqueDirectory(namePrefix);
  try {
    directory_ = root_->openDirectory(name_);
    // Nobody else can hold a directory this moment old.
    if (!directory_->tryLock(LockKind::exclusive))
      throw std::system_error(EWOULDBLOCK, std::generic_category());
  } catch (...) {
    try {
      root_->removeTree(name_);
    } catch (...) {
      // The failure to report is the one that led here.
    }
    throw;
  }
  path_ = paths::join(rootPath, name_);
}

PrivateDownloadDirectory::~PrivateDownloadDirectory() {
  // Removed while still locked; the lock goes with the descriptor afterwards.
  try {
    root_->removeTree(name_);
  } catch (...) {
    // A clean-up failure must not replace the run's own answer or error; a later run
    // removes what is left.
  }
}

void PrivateDownloadDirectory::removeAbandoned(Platform& platform) noexcept {
  try {
    const std::unique_ptr<Directory> root =
        platform.fileSystem.openDirectory(platform.fileSystem.temporaryDirectoryRoot());
    const std::uint32_t user = platform.system.effectiveUserId();
    AbandonedWork::removeUnheld(
        *root,
        [&](const DirectoryEntry& entry) {
          // Only this program's own, and only this user's: the root is shared.
          return entry.name.starts_with(namePrefix) &&
                 root->itemStatus(entry.name).ownerUserId == user;
        },
        [](Directory&) { return true; });
  } catch (...) {
    // Nothing to clear, or no way to look: old work stays for a later run.
  }
}

}  // namespace lw
