#pragma once
// Standard base64 (RFC 4648 section 4, "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace lw::Base64 {

std::string encode(std::string_view bytes);
// Only text in exactly the encoder's form decodes: alphabet characters, padding to a
// multiple of four, zero trailing bits, nothing else (no white space, no line break).
std::optional<std::string> decode(std::string_view text);

}  // namespace lw::Base64
