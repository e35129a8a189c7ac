#pragma once
// Semantic Versioning 2.0.0, strictly; build metadata is checked and dropped.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

struct SemanticVersion {
  struct Identifier {
    // numeric: digits only and fits int64; text: everything else.
    std::variant<std::int64_t, std::string> value;
    bool isNumeric() const { return std::holds_alternative<std::int64_t>(value); }
    bool operator==(const Identifier&) const = default;
  };

  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::vector<Identifier> prerelease;

  static std::optional<SemanticVersion> parse(std::string_view text);

  bool operator==(const SemanticVersion&) const = default;
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
  friend bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
  friend bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }
};

}  // namespace lw
