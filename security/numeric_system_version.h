#pragma once
// An operating-system version: two or three decimal numbers joined by ".".

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/system_services.h"

namespace lw {

struct NumericSystemVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  static std::optional<NumericSystemVersion> parse(std::string_view text);
  // The running system's version; always parses (missing numbers are 0).
  static NumericSystemVersion running(SystemServices& system);

  auto operator<=>(const NumericSystemVersion&) const = default;
};

}  // namespace lw
