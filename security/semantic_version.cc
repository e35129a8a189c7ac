#include "security/semantic_version.h"

#include <algorithm>
#include <cstdint>

#include "base/decimal.h"

namespace lw {
namespace {

// Splits at every separator, keeping empty pieces ("a..b" has three pieces).
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
  for (char c : text)
    if (!isDigit(c)) return false;
  return true;
}

std::optional<std::int64_t> coreNumber(std::string_view piece) {
  if (piece.empty() || !allDigits(piece)) return std::nullopt;
  if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
  return parseNonNegativeDecimal(piece);
}

// Dot-separated, non-empty pieces of ASCII letters, digits and "-". Pre-release
// identifiers also refuse numeric pieces with a leading zero; build metadata allows them.
bool passesIdentifierCheck(std::string_view text, bool leadingZeroRule) {
  for (std::string_view piece : splitAll(text, '.')) {
    if (piece.empty()) return false;
    for (char c : piece) {
      bool allowed = isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!allowed) return false;
    }
    if (leadingZeroRule && piece.size() > 1 && piece.front() == '0' && allDigits(piece))
      return false;
  }
  return true;
}

SemanticVersion::Identifier identifierOf(std::string_view piece) {
  if (allDigits(piece)) {
    // An all-digit identifier beyond int64 stays text, compared byte by byte.
    if (auto number = parseNonNegativeDecimal(piece)) return {*number};
  }
  return {std::string(piece)};
}

// Numbers before text; numbers by value; text bytewise (identifiers are ASCII).
bool identifierLess(const SemanticVersion::Identifier& a, const SemanticVersion::Identifier& b) {
  if (a.isNumeric() && b.isNumeric())
    return std::get<std::int64_t>(a.value) < std::get<std::int64_t>(b.value);
  if (a.isNumeric() != b.isNumeric()) return a.isNumeric();
  return std::get<std::string>(a.value) < std::get<std::string>(b.value);
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  auto plusPieces = splitAll(text, '+');
  if (plusPieces.size() > 2 || plusPieces[0].empty()) return std::nullopt;
  if (plusPieces.size() == 2) {
    if (plusPieces[1].empty() || !passesIdentifierCheck(plusPieces[1], false))
      return std::nullopt;
  }

  std::string_view versionPart = plusPieces[0];
  std::string_view core = versionPart;
  std::optional<std::string_view> prereleaseText;
  if (auto dash = versionPart.find('-'); dash != std::string_view::npos) {
    core = versionPart.substr(0, dash);
    prereleaseText = versionPart.substr(dash + 1);
  }
  if (core.empty()) return std::nullopt;

  auto corePieces = splitAll(core, '.');
  if (corePieces.size() != 3) return std::nullopt;
  auto major = coreNumber(corePieces[0]);
  auto minor = coreNumber(corePieces[1]);
  auto patch = coreNumber(corePieces[2]);
  if (!major || !minor || !patch) return std::nullopt;

  SemanticVersion version;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (prereleaseText) {
    // An empty pre-release ("1.2.3-") fails here: its one piece is empty.
    if (!passesIdentifierCheck(*prereleaseText, true)) return std::nullopt;
    for (std::string_view piece : splitAll(*prereleaseText, '.'))
      version.prerelease.push_back(identifierOf(piece));
  }
  return version;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  // A release follows every pre-release of the same core.
  if (a.prerelease.empty()) return false;
  if (b.prerelease.empty()) return true;
  std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const auto& left = a.prerelease[i];
    const auto& right = b.prerelease[i];
    if (left == right) continue;
    return identifierLess(left, right);
  }
  return a.prerelease.size() < b.prerelease.size();
}

}  // namespace lw
