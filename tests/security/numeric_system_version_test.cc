#include "security/numeric_system_version.h"

#include <gtest/gtest.h>

#include "support/fake_system_services.h"

namespace lw {
namespace {

TEST(NumericSystemVersion, ParsesTwoOrThreeNumbers) {
  struct Case {
    std::string text;
    NumericSystemVersion expected;
  };
  const Case cases[] = {
      {"13.0", {13, 0, 0}},
      {"13.0.1", {13, 0, 1}},
      {"013.00.01", {13, 0, 1}},
      {"0.0", {0, 0, 0}},
      {"9223372036854775807.0.9223372036854775807", {9223372036854775807, 0, 9223372036854775807}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = NumericSystemVersion::parse(c.text);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, c.expected);
  }
}

TEST(NumericSystemVersion, GivesNoValueForAnythingElse) {
  const std::string refused[] = {
      "", "13", "13.", ".13", "13.0.1.2", "13..1", "13.a", "-1.0", "+1.0", "13.0 ", " 13.0",
      "13.0\n", "1 3.0", "13.0-beta", "13,0", "9223372036854775808.0", "13.0.99999999999999999999",
      std::string("13.0\0", 5), "1.1.1.1.1.1.1.1.1.1.1",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(NumericSystemVersion::parse(text));
  }
}

TEST(NumericSystemVersion, OrdersLexicographically) {
  auto v = [](std::string_view text) { return NumericSystemVersion::parse(text).value(); };
  EXPECT_EQ(v("13.0.0"), v("13.0"));
  EXPECT_LT(v("12.7.6"), v("13.0.0"));
  EXPECT_GE(v("13.1.0"), v("13.0.5"));
  EXPECT_LT(v("13.0.5"), v("13.1.0"));
  EXPECT_LT(v("9.99.99"), v("10.0"));  // numbers, not text
  EXPECT_GT(v("13.0.1"), v("13.0"));
}

TEST(NumericSystemVersion, RunningParsesThePlatformTextAndNeverFails) {
  test::FakeSystemServices sonoma;
  sonoma.systemVersion = "14.2.1";
  EXPECT_EQ(NumericSystemVersion::running(sonoma), (NumericSystemVersion{14, 2, 1}));
  // Text the platform should never give falls back to the oldest version.
  for (const char* odd : {"", "garbage", "6.1.0-13-amd64", "14"}) {
    SCOPED_TRACE(odd);
    test::FakeSystemServices broken;
    broken.systemVersion = odd;
    EXPECT_EQ(NumericSystemVersion::running(broken), (NumericSystemVersion{0, 0, 0}));
  }
}

}  // namespace
}  // namespace lw
