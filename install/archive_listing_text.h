#pragma once
// Reading the text of the zip lister's two listings. Both are decoded as UTF-8 before
// anything else; these helpers take text that has passed UTF8::isValid.

#include <string>
#include <string_view>
#include <vector>

namespace lw::archive_listing {

// The lines of the name listing: split at every line feed and carriage return, empty
// pieces dropped, each piece kept exactly (no trimming).
std::vector<std::string> nameListingLines(std::string_view text);

// Unicode line ends: U+000A to U+000D, U+0085, U+2028, U+2029. (White space is
// UTF8::isWhiteSpace.)
bool isNewline(char32_t c) noexcept;

}  // namespace lw::archive_listing
