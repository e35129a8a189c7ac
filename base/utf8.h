#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
// The same rule the JSON writer applies, so text that passes here can be written in a
// response or a record.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lw::UTF8 {

// Decodes the sequence at text[position] and advances position past it; no value
// (position unchanged) when it is not valid. position must be inside text.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& position);

bool isValid(std::string_view text);

// Unicode white space and line breaks (the White_Space property): the ASCII controls
// from tab to carriage return, space, NEL, the separators Zs, Zl and Zp.
bool isWhiteSpace(char32_t c);

// The words of valid UTF-8 text between runs of white space (isWhiteSpace). Empty
// words are left out.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text);

}  // namespace lw::UTF8
