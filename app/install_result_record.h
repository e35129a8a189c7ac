#pragma once
// last-install-result.json: how the relaunched application learns what apply-install
// did, since a successful run prints nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/canonical_json.h"

namespace lw {

inline constexpr std::string_view installSucceededMessage = "Lumenweaver was updated successfully.";
// For a failure whose error carries no sentence of its own.
inline constexpr std::string_view installFailedFallbackMessage = "The update was not installed.";

struct InstallResultRecord {
  bool succeeded = false;
  std::optional<std::string> version;  // never written by this program
  std::optional<std::int64_t> build;   // never written by this program
  std::string message;
  std::chrono::system_clock::time_point completedAt;

  bool operator==(const InstallResultRecord&) const = default;
  // completedAt as a number of seconds since the reference date; absent members left out.
  JsonObject toJSON() const;
};

// Seconds, with fraction, since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point moment);

}  // namespace lw
