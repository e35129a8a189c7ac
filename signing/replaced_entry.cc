#include "signing/replaced_entry.h"

#include <system_error>

#include "base/paths.h"

namespace lw {

namespace {

// The directory a path reaches with every link followed, the last one too: a final "."
// is what the kernel resolves a link before, where the open itself refuses a final link.
std::string followingEveryLink(const std::string& directoryPath) {
  return paths::join(directoryPath, ".");
}

}  // namespace

ReplacedEntry::ReplacedEntry(FileSystem& fileSystem, const std::string& standardizedPath)
    : directory_(fileSystem.openDirectory(followingEveryLink(paths::parent(standardizedPath)))),
      directoryIdentity_(directory_->status().identity),
      name_(paths::lastComponent(standardizedPath)) {}

bool ReplacedEntry::replacesAnyOf(FileSystem& fileSystem,
                                  const std::vector<std::string>& files) const {
  for (const std::string& file : files)
    if (paths::isAbsolute(file) && replacesEntryOf(fileSystem, file)) return true;
  return false;
}

bool ReplacedEntry::replacesEntryOf(FileSystem& fileSystem, const std::string& file) const {
  const std::string path = paths::standardized(file);
  if (path == "/") return false;
  try {
    // The file's own entry, found the way a write to its path would find it.
    if (paths::lastComponent(path) == name_ &&
        fileSystem.resolvedItemStatus(followingEveryLink(paths::parent(path))).identity ==
            directoryIdentity_)
      return true;

    // A file named through a symbolic link (the archive may be) lives in whatever entry
    // the link leads to. The entry here holds that very file either as that entry or as
    // another hard link of it, which its path does not tell apart: both are refused.
    if (fileSystem.itemStatus(path).kind != FileKind::symbolicLink) return false;
    const FileIdentity target = fileSystem.resolvedItemStatus(path).identity;
    return directory_->itemStatus(name_).identity == target;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace lw
