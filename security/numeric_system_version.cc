#include "security/numeric_system_version.h"

#include <vector>

#include "base/decimal.h"

namespace lw {

std::optional<NumericSystemVersion> NumericSystemVersion::parse(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                   : dot - start);
    auto number = parseNonNegativeDecimal(piece);
    // Stopping at a fourth piece keeps "1.1.1.1...." from growing the vector.
    if (!number || numbers.size() == 3) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() < 2) return std::nullopt;
  return NumericSystemVersion{numbers[0], numbers[1], numbers.size() == 3 ? numbers[2] : 0};
}

NumericSystemVersion NumericSystemVersion::running(SystemServices& system) {
  // The platform always gives three numbers; should it ever give something else, the
  // oldest possible version makes every real requirement look unmet
  // rather than failing the run.
  if (auto parsed = parse(system.runningSystemVersionText())) return *parsed;
  return NumericSystemVersion{};
}

}  // namespace lw
