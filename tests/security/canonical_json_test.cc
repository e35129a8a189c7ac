#include "security/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace lw {
namespace {

std::string encodeOne(const JsonObject& value) {
  JsonObject object = JsonObject::object();
  object["k"] = value;
  return CanonicalJSON::encode(object);
}

TEST(CanonicalJSONWriter, OrdersMembersBytewiseWithoutWhitespace) {
  JsonObject object = JsonObject::object();
  object["version"] = "1.0.0";
  object["build"] = 7;
  object["message"] = "ok";
  object["Zed"] = true;     // upper case sorts before lower case
  object["buildX"] = false; // a prefix sorts first
  EXPECT_EQ(CanonicalJSON::encode(object),
            R"({"Zed":true,"build":7,"buildX":false,"message":"ok","version":"1.0.0"})");
}

TEST(CanonicalJSONWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string value;
    std::string written;  // the string as it appears between the quotation marks
  };
  const Case cases[] = {
      {"a/b", "a/b"},
      {"https://h/a.zip", "https://h/a.zip"},
      {"line\nbreak", "line\\nbreak"},
      {"\b\f\r\t", "\\b\\f\\r\\t"},
      {"quote\" back\\", "quote\\\" back\\\\"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x7F", "\x7F"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // U+2028 raw too
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1F\x0B", "\\u0001\\u001f\\u000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(encodeOne(c.value), "{\"k\":\"" + c.written + "\"}");
  }
}

TEST(CanonicalJSONWriter, WritesIntegersAndBooleansPlainly) {
  EXPECT_EQ(encodeOne(-7), R"({"k":-7})");
  EXPECT_EQ(encodeOne(0), R"({"k":0})");
  EXPECT_EQ(encodeOne(std::int64_t{9223372036854775807}), R"({"k":9223372036854775807})");
  EXPECT_EQ(encodeOne(std::numeric_limits<std::int64_t>::min()), R"({"k":-9223372036854775808})");
  EXPECT_EQ(encodeOne(true), R"({"k":true})");
}

TEST(CanonicalJSONWriter, RefusesInvalidUTF8) {
  EXPECT_THROW(encodeOne("\xC3"), nlohmann::json::exception);
  EXPECT_THROW(encodeOne("\xED\xA0\x80"), nlohmann::json::exception);  // a surrogate
}

TEST(LenientJsonRecord, ReadsAnyLayoutAndIgnoresUnknownMembers) {
  auto record = LenientJsonRecord::read(
      " {\n\t\"unknown\" : [1, {\"x\": null}],\r\n \"name\" : \"a\\/b\\u00e9\",\n"
      "  \"count\" : -7 , \"flag\" : false, \"ratio\": 1.5e3 }\n");
  EXPECT_EQ(record.requiredString("name"), "a/b\xC3\xA9");
  EXPECT_EQ(record.requiredInteger("count"), -7);
  EXPECT_FALSE(record.requiredBoolean("flag"));
  EXPECT_EQ(record.requiredNumber("ratio"), 1500.0);
  EXPECT_EQ(record.optionalString("absent"), std::nullopt);
}

TEST(LenientJsonRecord, IntegersMustBeWholeAndFitInt64) {
  struct Case {
    const char* document;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {R"({"n":9223372036854775807})", 9223372036854775807},
      {R"({"n":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"n":9223372036854775808})", std::nullopt},   // 2^63 must not wrap
      {R"({"n":18446744073709551616})", std::nullopt},  // beyond uint64: a float
      {R"({"n":-9223372036854775809})", std::nullopt},
      {R"({"n":7.5})", std::nullopt},  // must not truncate to 7
      {R"({"n":7.0})", std::nullopt},
      {R"({"n":7e0})", std::nullopt},
      {R"({"n":"7"})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto record = LenientJsonRecord::read(c.document);
    if (c.value) {
      EXPECT_EQ(record.requiredInteger("n"), *c.value);
    } else {
      EXPECT_THROW(record.requiredInteger("n"), JsonReadError);
    }
  }
}

TEST(LenientJsonRecord, RequiredMembersOfAnotherKindFail) {
  auto record = LenientJsonRecord::read(R"({"s":1,"b":"true","i":"1","f":"1.5","o":{}})");
  EXPECT_THROW(record.requiredString("s"), JsonReadError);
  EXPECT_THROW(record.requiredBoolean("b"), JsonReadError);
  EXPECT_THROW(record.requiredInteger("i"), JsonReadError);
  EXPECT_THROW(record.requiredNumber("f"), JsonReadError);
  EXPECT_THROW(record.requiredString("o"), JsonReadError);
  EXPECT_THROW(record.optionalString("s"), JsonReadError);
  EXPECT_THROW(record.requiredString("missing"), JsonReadError);
}

TEST(LenientJsonRecord, OnlyAnObjectIsADocument) {
  const std::string refused[] = {
      "", "[]", "\"s\"", "7", "null", "{", "{\"a\":1", "{\"a\":1}}", "{\"a\":1} x",
      "{'a':1}", "{\"a\":01}", "{\"a\":\"\xC3\"}", std::string(100'000, '['),
  };
  for (const auto& document : refused) {
    SCOPED_TRACE(document.substr(0, 20));
    EXPECT_THROW(LenientJsonRecord::read(document), JsonReadError);
  }
}

}  // namespace
}  // namespace lw
