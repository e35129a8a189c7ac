#include "platform/posix/tree_link_scan.h"

#include <cerrno>
#include <system_error>

#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"

namespace lw {

namespace {

using posix::UniqueDescriptor;

bool isAccessDenied(const std::system_error& error) {
  return error.code() == std::errc::permission_denied ||
         error.code() == std::errc::operation_not_permitted;
}

LinkScanFinding scanOpenDirectory(int directory) {
  for (const DirectoryEntry& entry : posix::directoryEntries(directory)) {
    if (entry.kind == FileKind::symbolicLink) return LinkScanFinding::symbolicLink;
    if (entry.kind != FileKind::directory) continue;
    UniqueDescriptor child;
    try {
      child = posix::openDirectoryAt(directory, entry.name);
    } catch (const std::system_error& error) {
      if (isAccessDenied(error)) return LinkScanFinding::unreadableDirectory;
      // Listed as a directory, a link now: swapped while we looked.
      if (error.code() == std::errc::too_many_symbolic_link_levels ||
          error.code() == std::errc::not_a_directory)
        return LinkScanFinding::symbolicLink;
      throw;
    }
    const LinkScanFinding finding = scanOpenDirectory(child.get());
    if (finding != LinkScanFinding::none) return finding;
  }
  return LinkScanFinding::none;
}

}  // namespace

LinkScanFinding scanTreeForSymbolicLinks(const std::string& root) {
  UniqueDescriptor directory;
  try {
    directory = posix::openDirectoryWithoutFollowing(root);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels)
      return LinkScanFinding::symbolicLink;
    return LinkScanFinding::rootUnavailable;
  }
  try {
    return scanOpenDirectory(directory.get());
  } catch (const std::system_error& error) {
    // An open directory whose listing is refused is as unreadable as one not opened.
    if (isAccessDenied(error)) return LinkScanFinding::unreadableDirectory;
    throw;
  }
}

}  // namespace lw
