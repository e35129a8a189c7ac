#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "security/canonical_json.h"

namespace lw {
namespace {

TEST(UTF8, StrictValidity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain /ascii\x7f", true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
      {std::string("a\0b", 3), true},      // NUL is a character
      {"\x80", false},                     // continuation byte alone
      {"\xc3", false},                     // cut short
      {"\xe2\x82", false},
      {"\xc3(", false},                    // continuation missing
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xed\xbf\xbf", false},             // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},     // five-byte form
      {"\xff", false},
      {"ok\xfe", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(UTF8::isValid(text), valid);
    // What passes here is exactly what the JSON writer can write.
    JsonObject object = JsonObject::object();
    object["text"] = text;
    bool encodes = true;
    try {
      (void)CanonicalJSON::encode(object);
    } catch (...) {
      encodes = false;
    }
    EXPECT_EQ(encodes, valid);
  }
}

}  // namespace
}  // namespace lw
