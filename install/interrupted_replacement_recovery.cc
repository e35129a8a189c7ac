#include "install/interrupted_replacement_recovery.h"

#include <memory>
#include <system_error>

#include "install/application_replacement.h"
#include "install/held_bundle_verification.h"

namespace lw::UpdateInstaller {
namespace {

bool isMissing(Directory& directory, const std::string& name) {
  try {
    directory.itemStatus(name);
    return false;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return true;
    throw;
  }
}

bool isBackupName(const std::string& name) {
  return name.starts_with(backupPrefix) && name.ends_with(".app") &&
         name.size() > backupPrefix.size() + 4;
}

// Moves the backup `name` back to I when it is an abandoned, genuine copy of the
// application; false when it is not one.
bool restore(Platform& platform, Directory& directory, const std::string& name,
             const std::string& installedName, const BundleExpectations& expected) {
  const std::unique_ptr<Directory> backup = directory.openDirectory(name);
  if (backup->status().ownerUserId != platform.system.effectiveUserId()) return false;
  // Held by a live run: that run is between its renames and finishes them itself.
  if (!backup->tryLock(LockKind::exclusive)) return false;
  verifyHeldApplicationBundle(platform, *backup, installedName, expected);
  // Checked before the move: what is moved is what was verified.
  if (directory.itemStatus(name).identity != backup->status().identity) return false;
  renameOntoFreeName(directory, name, installedName);
  directory.synchronize();
  return true;
}

}  // namespace

void recoverInterruptedReplacement(Platform& platform, const std::string& installedApplication,
                                   std::string_view applicationIdentifier) noexcept {
  try {
    const DirectoryAndName parts = splitInstalledPath(installedApplication);
    const std::unique_ptr<Directory> directory = platform.fileSystem.openDirectory(parts.directory);
    if (!isMissing(*directory, parts.name)) return;
    BundleExpectations expected;
    expected.bundleIdentifier = std::string(applicationIdentifier);
    for (const DirectoryEntry& entry : directory->list()) {
      if (entry.kind != FileKind::directory || !isBackupName(entry.name)) continue;
      try {
        if (restore(platform, *directory, entry.name, parts.name, expected)) return;
      } catch (...) {
        // Not a genuine application, or not one that can be moved: try the next.
      }
    }
  } catch (...) {
    // Nothing could be looked at: the run goes on and reports what it finds.
  }
}

}  // namespace lw::UpdateInstaller
