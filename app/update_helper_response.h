#pragma once
// The answer of check-and-stage and the failure answer of every command.

#include <cstdint>
#include <optional>
#include <string>

#include "security/canonical_json.h"

namespace lw {

struct UpdateHelperResponse {
  enum class Outcome { upToDate, staged, incompatible, failed };

  Outcome outcome = Outcome::failed;
  std::optional<std::string> version;
  std::optional<std::int64_t> build;
  std::optional<std::string> stagedArtifactPath;
  std::optional<std::string> receiptPath;
  std::string message;

  bool operator==(const UpdateHelperResponse&) const = default;
  // Absent members are left out, never written as null.
  JsonObject toJSON() const;
};

}  // namespace lw
