#include "security/semantic_version.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using Identifier = SemanticVersion::Identifier;

Identifier num(std::int64_t value) { return {value}; }
Identifier text(const char* value) { return {std::string(value)}; }

SemanticVersion parsed(std::string_view text) {
  auto version = SemanticVersion::parse(text);
  EXPECT_TRUE(version) << text;
  return version.value_or(SemanticVersion{});
}

TEST(SemanticVersion, ParsesValidVersions) {
  struct Case {
    std::string text;
    SemanticVersion expected;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3, {}}},
      {"0.0.0", {0, 0, 0, {}}},
      {"10.20.30", {10, 20, 30, {}}},
      {"1.0.0-alpha.1+build.5", {1, 0, 0, {text("alpha"), num(1)}}},
      {"1.2.3-0", {1, 2, 3, {num(0)}}},
      {"1.2.3-0a", {1, 2, 3, {text("0a")}}},
      {"1.2.3-alpha-beta", {1, 2, 3, {text("alpha-beta")}}},
      {"1.2.3--", {1, 2, 3, {text("-")}}},
      // Leading zeros are allowed in build metadata, which is then dropped.
      {"1.2.3+001", {1, 2, 3, {}}},
      {"1.2.3+build-7", {1, 2, 3, {}}},
      {"1.2.3-rc.1+exp.sha.5114f85", {1, 2, 3, {text("rc"), num(1)}}},
      {"9223372036854775807.0.0", {9223372036854775807, 0, 0, {}}},
      // Too large for int64: kept as text rather than refused.
      {"1.0.0-9223372036854775808", {1, 0, 0, {text("9223372036854775808")}}},
      {"1.0.0-9223372036854775807", {1, 0, 0, {num(9223372036854775807)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = SemanticVersion::parse(c.text);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, c.expected.major);
    EXPECT_EQ(version->minor, c.expected.minor);
    EXPECT_EQ(version->patch, c.expected.patch);
    EXPECT_EQ(version->prerelease, c.expected.prerelease);
  }
}

TEST(SemanticVersion, GivesNoValueForAnythingElse) {
  const std::string refused[] = {
      "", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
      "1.2.3\n", "1..3", ".1.2.3", "1.2.3.", "-1.2.3", "+1.2.3", "1.2.-3", "1.2.+3",
      "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-a.", "1.2.3-.a", "1.2.3+a+b", "1.2.3+a..b",
      "1.2.3-01", "1.2.3-a.00", "1.2.3-a_b", "1.2.3+\xC3\xA9", "1.2.3-\xC3\xA9", "1.2.3-a b",
      "-alpha", "+build", "1.2.3-+b", "1.2.a", "a.b.c", "1.2.3-a+", "9223372036854775808.0.0",
      "0.9223372036854775808.0", "0.0.99999999999999999999", std::string("1.2.3\0", 6),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SemanticVersion::parse(text));
  }
}

TEST(SemanticVersion, PrecedenceChainIsStrictlyIncreasing) {
  const char* chain[] = {
      "0.9.9",          "1.0.0-1",        "1.0.0-9",      "1.0.0-10",  "1.0.0-A",
      "1.0.0-a",        "1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",     "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
      "1.0.1",          "1.1.0",          "1.9.9",        "2.0.0-rc.1", "2.0.0", "10.0.0",
  };
  // Every pair, not only neighbours, so the relation is checked to be transitive.
  constexpr std::size_t count = std::size(chain);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      auto a = parsed(chain[i]);
      auto b = parsed(chain[j]);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a > b, i > j);
      EXPECT_EQ(a <= b, i <= j);
      EXPECT_EQ(a >= b, i >= j);
      EXPECT_EQ(a == b, i == j);
    }
  }
}

TEST(SemanticVersion, OversizedNumericIdentifiersCompareAsText) {
  // Byte order, not value: "1..." sorts before "9...", and text follows any number.
  EXPECT_LT(parsed("1.0.0-100000000000000000000"), parsed("1.0.0-99999999999999999999"));
  EXPECT_LT(parsed("1.0.0-9223372036854775807"), parsed("1.0.0-9223372036854775808"));
}

TEST(SemanticVersion, BuildMetadataNeverCounts) {
  const char* equal[] = {"1.0.0", "1.0.0+a", "1.0.0+b", "1.0.0+001.x-y"};
  for (const char* left : equal) {
    for (const char* right : equal) {
      SCOPED_TRACE(std::string(left) + " vs " + right);
      EXPECT_EQ(parsed(left), parsed(right));
      EXPECT_FALSE(parsed(left) < parsed(right));
    }
  }
  EXPECT_EQ(parsed("1.0.0-rc.1+a"), parsed("1.0.0-rc.1+b"));
  EXPECT_NE(parsed("1.0.0-rc.1"), parsed("1.0.0"));
}

TEST(SemanticVersion, LongInputIsHandledInLinearTime) {
  std::string identifiers = "1";
  for (int i = 0; i < 100'000; ++i) identifiers += ".a";
  auto version = SemanticVersion::parse("1.0.0-" + identifiers + "+" + identifiers);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->prerelease.size(), 100'001u);
  EXPECT_FALSE(SemanticVersion::parse("1.0.0-" + identifiers + "..+x"));
}

}  // namespace
}  // namespace lw
