#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace lw {
namespace {

constexpr std::uint64_t unsignedMaximum = std::numeric_limits<std::uint64_t>::max();
constexpr auto signedMaximum = std::numeric_limits<std::int64_t>::max();

TEST(ParseDecimal, ReadsDigitsAndStopsAtTheLimitWithoutWrapping) {
  struct Case {
    std::string_view text;
    std::uint64_t maximum;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", unsignedMaximum, 0},
      {"013", unsignedMaximum, 13},
      {"18446744073709551615", unsignedMaximum, unsignedMaximum},
      {"18446744073709551616", unsignedMaximum, std::nullopt},
      // A value that wraps to a small number when multiplied without a check.
      {"36893488147419103232", unsignedMaximum, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"1000", 255, std::nullopt},
      {"", unsignedMaximum, std::nullopt},
      {"+1", unsignedMaximum, std::nullopt},
      {"-1", unsignedMaximum, std::nullopt},
      {" 1", unsignedMaximum, std::nullopt},
      {"1 ", unsignedMaximum, std::nullopt},
      {"1.0", unsignedMaximum, std::nullopt},
      {"0x10", unsignedMaximum, std::nullopt},
      {"\xd9\xa1", unsignedMaximum, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseDecimal(c.text, c.maximum), c.value) << '"' << c.text << '"';
}

TEST(ParseDecimal, TheSignedFormEndsAtTheLargestSigned64BitValue) {
  EXPECT_EQ(parseNonNegativeDecimal("9223372036854775807"), signedMaximum);
  EXPECT_EQ(parseNonNegativeDecimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseNonNegativeDecimal("00000000000000000000042"), 42);
  EXPECT_EQ(parseNonNegativeDecimal(""), std::nullopt);
}

}  // namespace
}  // namespace lw
