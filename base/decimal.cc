#include "base/decimal.h"

namespace lw {

std::optional<std::uint64_t> parseDecimal(std::string_view digits,
                                          std::uint64_t maximum) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parseNonNegativeDecimal(std::string_view digits) noexcept {
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::uint64_t> value = parseDecimal(digits, maximum);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

}  // namespace lw
