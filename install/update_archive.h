#pragma once
// Listing, judging and unpacking an update archive. Calling order (the preparation
// drives it): listArchiveEntryNames, UpdateArchiveEntryPolicy::validate,
// listArchiveEntryAttributes; only then is the destination created and
// extractArchive and verifyExtractedLayout run. Nothing here removes anything on
// failure: the caller owns the destination.

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view archivedBundleName = "Lumenweaver.app";

// zipinfo -1: one name per line (split at LF and CR, empty pieces dropped).
// Output that is not UTF-8 -> unsafeArchive.
std::vector<std::string> listArchiveEntryNames(Platform& platform, const std::string& archive);

namespace UpdateArchiveEntryPolicy {
// Every name confined to one "Lumenweaver.app" tree; else unsafeArchive.
void validate(const std::vector<std::string>& names);
}  // namespace UpdateArchiveEntryPolicy

namespace UpdateArchiveAttributePolicy {
// Every entry line of a long listing is a plain file or directory; else unsafeArchive.
void validate(std::string_view longListing);
}  // namespace UpdateArchiveAttributePolicy

// zipinfo -l, then UpdateArchiveAttributePolicy::validate on its text.
void listArchiveEntryAttributes(Platform& platform, const std::string& archive);

// Unpacks into the existing, empty destination directory.
void extractArchive(Platform& platform, const std::string& archive,
                    const std::string& destination);

// Exactly one item, expectedBundle, and no symbolic link (or unreadable directory)
// anywhere below it.
void verifyExtractedLayout(Platform& platform, const std::string& destination,
                           const std::string& expectedBundle);

}  // namespace lw
