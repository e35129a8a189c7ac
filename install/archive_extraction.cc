#include "base/paths.h"
#include "install/external_tool_runner.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "platform/posix/tree_link_scan.h"

namespace lw {

namespace {

// The extractor gives what it creates the archive's stored modes, or for entries
// without them (directories it makes on its own, archives from hosts without Unix
// modes) 0777 or 0666 less its mask. Under our private mask those would come out
// owner-only, and other users of the machine could not start the application.
constexpr std::uint32_t extractionFileCreationMask = 022;

}  // namespace

void extractArchive(Platform& platform, const std::string& archive,
                    const std::string& destination) {
  runExternalTool(platform, platform.tools.extractArchive(archive, destination),
                  extractionOutputLimit, extractionFileCreationMask);
}

void verifyExtractedLayout(Platform& platform, const std::string& destination,
                           const std::string& expectedBundle) {
  const std::vector<DirectoryEntry> children = platform.fileSystem.listDirectory(destination);
  if (children.size() != 1) raise(UpdateInstallError::invalidApplicationBundle);
  const std::string bundle = paths::join(destination, children.front().name);
  if (paths::standardized(bundle) != paths::standardized(expectedBundle))
    raise(UpdateInstallError::invalidApplicationBundle);

  // The walk opens every directory relative to its parent and never through a link,
  // and a directory it cannot read fails instead of being skipped: an entry made on
  // some hosts (VMS) is listed without a Unix mode, so the attribute policy cannot see
  // that it unpacks as a link, and this walk is what stops it.
  switch (scanTreeForSymbolicLinks(bundle)) {
    case LinkScanFinding::none:
      return;
    case LinkScanFinding::rootUnavailable:
      raise(UpdateInstallError::invalidApplicationBundle);
    case LinkScanFinding::symbolicLink:
    case LinkScanFinding::unreadableDirectory:
      raise(UpdateInstallError::unsafeArchive);
  }
}

}  // namespace lw
