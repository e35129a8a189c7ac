#pragma once
// The one JSON form every document is written in, and the lenient reader.
//
// Writing: one flat object, members sorted bytewise by key, no whitespace, "/" raw,
// non-ASCII and U+007F raw, short escapes for \b \f \n \r \t, \u00xx for the other
// control characters. nlohmann's dump() with default arguments is exactly that form
// (its object type is a std::map, ordered bytewise). Invalid UTF-8 makes it throw.
//
// Reading: any RFC 8259 object, members in any order, unknown members ignored (values
// nested deeper than 64 levels are refused).
// Required members of the wrong kind, and integers outside int64, fail the read.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lw {

using JsonObject = nlohmann::json;

namespace CanonicalJSON {
// Throws nlohmann::json::exception when a string is not valid UTF-8.
std::string encode(const JsonObject& object);
}  // namespace CanonicalJSON

// A read failure of a document; carries no sentence, callers map it to their own case.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LenientJsonRecord {
 public:
  // Parses bytes as one JSON object; throws JsonReadError otherwise.
  static LenientJsonRecord read(std::string_view bytes);

  // Required members: throw JsonReadError when absent or of another kind.
  std::string requiredString(const std::string& key) const;
  std::int64_t requiredInteger(const std::string& key) const;
  bool requiredBoolean(const std::string& key) const;
  double requiredNumber(const std::string& key) const;

  // Optional members: absent (or null) gives no value; another kind throws.
  std::optional<std::string> optionalString(const std::string& key) const;
  std::optional<std::int64_t> optionalInteger(const std::string& key) const;

 private:
  explicit LenientJsonRecord(JsonObject object) : object_(std::move(object)) {}
  const JsonObject* member(const std::string& key) const;
  JsonObject object_;
};

}  // namespace lw
