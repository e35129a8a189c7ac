#pragma once
// Reading an unsigned decimal number without overflow. Only the digits are read here:
// each caller keeps its own rules about signs, leading zeros and ranges, and applies
// them before or after.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lw {

// One or more ASCII digits and nothing else (leading zeros are read as they are:
// "013" is 13). No value when the text is empty, holds any other character, or names
// a number above maximum.
std::optional<std::uint64_t> parseDecimal(
    std::string_view digits,
    std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) noexcept;

// parseDecimal within the signed 64-bit range, the range of every count and version
// number the program stores.
std::optional<std::int64_t> parseNonNegativeDecimal(std::string_view digits) noexcept;

}  // namespace lw
