#pragma once
// Documents that a lenient record reader must refuse, made from one valid record:
// each member left out, null, and of the other kind; each integer member as a
// fraction, an exponent, a boolean and 2^63; and a few non-objects.

#include <string>
#include <vector>

#include "security/canonical_json.h"

namespace lw::test {

inline std::vector<std::string> malformedVariants(const JsonObject& valid) {
  std::vector<std::string> documents;
  for (const auto& [key, value] : valid.items()) {
    JsonObject withoutMember = valid;
    withoutMember.erase(key);
    documents.push_back(withoutMember.dump());
    JsonObject nullMember = valid;
    nullMember[key] = nullptr;
    documents.push_back(nullMember.dump());
    // Swap the kind: strings become integers, integers strings.
    JsonObject wrongKind = valid;
    if (value.is_string()) {
      wrongKind[key] = 1;
    } else {
      wrongKind[key] = value.dump();
    }
    documents.push_back(wrongKind.dump());
    if (value.is_number_integer()) {
      const std::string digits = value.dump();
      for (const std::string& number :
           {digits + ".0", digits + "e0", std::string("true"), std::string("9223372036854775808")}) {
        JsonObject changed = valid;
        changed[key] = JsonObject::parse(number);
        documents.push_back(changed.dump());
      }
    }
  }
  documents.insert(documents.end(), {"", "[]", "\"record\"", "{", "null"});
  return documents;
}

}  // namespace lw::test
