// The two listings of the zip lister, read through the one tool runner.

#include "base/utf8.h"
#include "install/archive_listing_text.h"
#include "install/external_tool_runner.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"

namespace lw {

std::vector<std::string> listArchiveEntryNames(Platform& platform, const std::string& archive) {
  const std::string listing =
      runExternalTool(platform, platform.tools.listArchiveNames(archive), zipListingLimit);
  if (!UTF8::isValid(listing)) raise(UpdateInstallError::unsafeArchive);
  return archive_listing::nameListingLines(listing);
}

void listArchiveEntryAttributes(Platform& platform, const std::string& archive) {
  UpdateArchiveAttributePolicy::validate(
      runExternalTool(platform, platform.tools.listArchiveLong(archive), zipListingLimit));
}

}  // namespace lw
