#pragma once
// Reading a property list (XML or binary) whose root is a dictionary with text keys,
// such as a bundle's Info.plist. Only the root's entries are kept, as plain values:
// text, integers, booleans; every other kind (real, date, data, array, dictionary)
// is kept only as "other", so a caller can tell "present but of the wrong kind" from
// "absent".

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lw {

// A property-list integer spans -2^63 ... 2^64-1, more than one 64-bit type holds:
// the 64 bits are two's complement when `negative`, else unsigned.
struct PropertyListInteger {
  std::uint64_t bits = 0;
  bool negative = false;
  static PropertyListInteger of(std::int64_t value) noexcept;
  // The number in decimal: an optional "-" and digits, e.g. "-5", "18446744073709551615".
  std::string decimal() const;
  bool operator==(const PropertyListInteger&) const = default;
};

struct PropertyListOther {
  bool operator==(const PropertyListOther&) const = default;
};

using PropertyListValue = std::variant<std::string, PropertyListInteger, bool, PropertyListOther>;
using PropertyListDictionary = std::map<std::string, PropertyListValue, std::less<>>;

namespace PropertyList {

inline constexpr std::size_t maximumFileBytes = 1'048'576;

// Parses XML or binary property-list bytes. No value when they are not a property
// list, its root is not a dictionary, or a key or a text value is not valid UTF-8.
std::optional<PropertyListDictionary> parseDictionary(std::string_view bytes);

}  // namespace PropertyList
}  // namespace lw
