#pragma once
// The property of the archive_listings target: the input is taken as the zip lister's
// name listing and as its long listing, and run through the two listing policies.

#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/utf8.h"
#include "fuzz/fuzz_properties.h"
#include "install/archive_listing_text.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"

namespace lw::fuzz {

// The long-listing rule written the plain way, as a second reading: whole lines and whole
// field lists of decoded scalars, then the first field of each line.
inline bool referenceListingPasses(std::string_view text) {
  if (!UTF8::isValid(text)) return false;
  std::u32string scalars;
  for (std::size_t position = 0; position < text.size();)
    scalars += *UTF8::nextCodePoint(text, position);
  std::vector<std::u32string> lines(1);
  for (char32_t c : scalars) {
    if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
        c == 0x2029)
      lines.emplace_back();
    else
      lines.back() += c;
  }
  for (const std::u32string& line : lines) {
    std::vector<std::u32string> fields(1);
    for (char32_t c : line) {
      if (UTF8::isWhiteSpace(c)) {
        if (!fields.back().empty()) fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    const std::u32string& first = fields.front();
    if (first.size() != 10) continue;
    if (first.substr(1).find_first_not_of(U"rwxstST-") != std::u32string::npos) continue;
    if (first[0] != U'd' && first[0] != U'-') return false;
  }
  return true;
}

// Where an accepted name lands, judged from its text alone: below one bundle directory,
// and resolving "." and ".." changes nothing, so no component can climb out.
inline void requireConfinedToTheBundle(const std::string& name) {
  std::string path = name;
  if (path.ends_with('/')) path.pop_back();
  require(path == "Lumenweaver.app" || path.starts_with("Lumenweaver.app/"),
          "an accepted name is the bundle or below it");
  const std::string placed = "/destination/" + path;
  require(paths::standardized(placed) == placed, "an accepted name has only plain components");
  for (unsigned char c : path)
    require(c >= 0x20 && c != 0x7f && c != '\\', "an accepted name has no control or backslash");
}

inline bool checkArchiveListings(std::string_view data) {
  bool accepted = false;
  try {
    if (!UTF8::isValid(data)) raise(UpdateInstallError::unsafeArchive);
    const std::vector<std::string> names = archive_listing::nameListingLines(data);
    UpdateArchiveEntryPolicy::validate(names);
    require(!names.empty(), "an accepted name set is not empty");
    for (const std::string& name : names) requireConfinedToTheBundle(name);
    accepted = true;
  } catch (const CaseError<UpdateInstallError>& error) {
    require(error.errorCase() == UpdateInstallError::unsafeArchive,
            "the name policy fails only with unsafeArchive");
  }

  bool listingPassed = false;
  try {
    UpdateArchiveAttributePolicy::validate(data);
    listingPassed = true;
  } catch (const CaseError<UpdateInstallError>& error) {
    require(error.errorCase() == UpdateInstallError::unsafeArchive,
            "the attribute policy fails only with unsafeArchive");
  }
  require(listingPassed == referenceListingPasses(data),
          "the attribute policy agrees with the plain reading of its rule");
  return accepted || listingPassed;
}

}  // namespace lw::fuzz
