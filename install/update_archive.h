#pragma once
// Listing, judging and unpacking an update archive. Calling order (the preparation
// drives it): listArchiveEntryNames, UpdateArchiveEntryPolicy::validate,
// listArchiveEntryAttributes; only then is the destination created and
// extractArchive and verifyExtractedLayout run. Nothing here removes anything on
// failure: the caller owns the destination.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view archivedBundleName = "Lumenweaver.app";
inline constexpr std::string_view archivedBundlePrefix = "Lumenweaver.app/";
// Output limits of the tool runs: each listing, and the extraction.
inline constexpr std::size_t zipListingLimit = 16'777'216;
inline constexpr std::size_t extractionOutputLimit = 1'048'576;

// zipinfo -1: one name per line (split at LF and CR, empty pieces dropped).
// Output that is not UTF-8 -> unsafeArchive. Any failure of the tool (for Info-ZIP
// also an empty archive, which it reports with status 1) -> invalidApplicationBundle.
std::vector<std::string> listArchiveEntryNames(Platform& platform, const std::string& archive);

namespace UpdateArchiveEntryPolicy {
// At least one name, and every name confined to one "Lumenweaver.app" tree: relative,
// no backslash, no control character, no empty, "." or ".." component (one trailing
// "/" of a directory entry aside), valid UTF-8, at most 128 levels below the bundle
// ("Lumenweaver.app/a" is one); else unsafeArchive.
void validate(const std::vector<std::string>& names);
}  // namespace UpdateArchiveEntryPolicy

namespace UpdateArchiveAttributePolicy {
// Every entry line of a long listing (first field a 10-character mode string whose
// last nine characters are from "rwxstST-") is a plain file ('-') or directory ('d');
// else, or when the text is not UTF-8, unsafeArchive. Other lines are skipped.
void validate(std::string_view longListing);
}  // namespace UpdateArchiveAttributePolicy

// zipinfo -l, then UpdateArchiveAttributePolicy::validate on its text.
void listArchiveEntryAttributes(Platform& platform, const std::string& archive);

// Unpacks into the existing, empty destination directory (the extractor's standard
// input is /dev/null, so a duplicate name fails the run instead of prompting). The
// extractor runs with umask 022, whatever this process's own is, so that items the
// archive stores no mode for come out 0755 (directories) and 0644 (files).
void extractArchive(Platform& platform, const std::string& archive,
                    const std::string& destination);

// Exactly one item in destination, and it is expectedBundle (compared after lexical
// normalisation), else invalidApplicationBundle; the listing's own failure is the
// platform's error. The bundle must be a directory that can be opened
// (invalidApplicationBundle); the bundle itself, or anything below it, being a symbolic
// link, or a directory below it that cannot be read -> unsafeArchive.
void verifyExtractedLayout(Platform& platform, const std::string& destination,
                           const std::string& expectedBundle);

}  // namespace lw
