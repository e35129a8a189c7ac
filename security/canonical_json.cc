#include "security/canonical_json.h"

#include <limits>

namespace lw {

std::string CanonicalJSON::encode(const JsonObject& object) { return object.dump(); }

// Every document of the system is a flat object; unknown members may nest, but a
// hostile document of a million "[" would only cost time building values we ignore.
static constexpr int maximumNestingDepth = 64;

static bool nestsTooDeeply(std::string_view bytes) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maximumNestingDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

LenientJsonRecord LenientJsonRecord::read(std::string_view bytes) {
  if (nestsTooDeeply(bytes)) throw JsonReadError("nested too deeply");
  // No exceptions from the parser: a failed parse is a discarded value.
  JsonObject parsed = JsonObject::parse(bytes.begin(), bytes.end(), nullptr,
                                        /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) throw JsonReadError("not a JSON object");
  return LenientJsonRecord(std::move(parsed));
}

const JsonObject* LenientJsonRecord::member(const std::string& key) const {
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

static std::int64_t integerValue(const JsonObject& value) {
  // get<int64_t>() would silently truncate 7.5 or wrap values above INT64_MAX.
  if (!value.is_number_integer()) throw JsonReadError("not an integer");
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw JsonReadError("integer out of range");
    return static_cast<std::int64_t>(unsignedValue);
  }
  return value.get<std::int64_t>();
}

std::string LenientJsonRecord::requiredString(const std::string& key) const {
  auto value = optionalString(key);
  if (!value) throw JsonReadError("missing string member");
  return *value;
}

std::int64_t LenientJsonRecord::requiredInteger(const std::string& key) const {
  auto value = optionalInteger(key);
  if (!value) throw JsonReadError("missing integer member");
  return *value;
}

bool LenientJsonRecord::requiredBoolean(const std::string& key) const {
  const JsonObject* value = member(key);
  if (!value || !value->is_boolean()) throw JsonReadError("missing boolean member");
  return value->get<bool>();
}

double LenientJsonRecord::requiredNumber(const std::string& key) const {
  const JsonObject* value = member(key);
  if (!value || !value->is_number()) throw JsonReadError("missing number member");
  return value->get<double>();
}

std::optional<std::string> LenientJsonRecord::optionalString(const std::string& key) const {
  const JsonObject* value = member(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw JsonReadError("not a string");
  return value->get<std::string>();
}

std::optional<std::int64_t> LenientJsonRecord::optionalInteger(const std::string& key) const {
  const JsonObject* value = member(key);
  if (!value) return std::nullopt;
  return integerValue(*value);
}

}  // namespace lw
