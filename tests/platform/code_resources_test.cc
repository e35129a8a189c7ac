// The seal document has exactly one spelling: what the encoder writes, the decoder
// takes back unchanged, and every other text is refused.

#include "standin/code_resources.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lw {
namespace {

const std::string hashA(64, 'a');
const std::string hashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

CodeResourcesDocument sample() {
  return {{{"Contents/Info.plist", hashA}, {"Contents/MacOS/Lumenweaver", hashB}},
          "com.lumenweaver.desktop"};
}

const std::string sampleText =
    "{\"files\":{\"Contents/Info.plist\":\"" + hashA + "\",\"Contents/MacOS/Lumenweaver\":\"" +
    hashB + "\"},\"identifier\":\"com.lumenweaver.desktop\",\"schemaVersion\":1}";

TEST(CodeResources, EncodesCanonicallyAndDecodesItsOwnBytes) {
  EXPECT_EQ(CodeResources::encode(sample()), sampleText);
  EXPECT_EQ(CodeResources::decode(sampleText), sample());

  // Escapes as the canonical writer makes them; "/" raw; non-ASCII raw.
  CodeResourcesDocument unusual{{{"Contents/Resources/a\"b\\c\x01/é ✓", hashA}}, "id\n"};
  const std::string text = CodeResources::encode(unusual);
  EXPECT_EQ(text, "{\"files\":{\"Contents/Resources/a\\\"b\\\\c\\u0001/é ✓\":\"" + hashA +
                      "\"},\"identifier\":\"id\\n\",\"schemaVersion\":1}");
  EXPECT_EQ(CodeResources::decode(text), unusual);
  CodeResourcesDocument empty{{}, ""};
  EXPECT_EQ(CodeResources::decode(CodeResources::encode(empty)), empty);
}

TEST(CodeResources, RefusesEveryOtherSpelling) {
  auto replaced = [](std::string from, std::string to) {
    std::string text = sampleText;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string files = "{\"files\":{\"Contents/Info.plist\":\"" + hashA + "\"}";
  const std::string refused[] = {
      "",
      sampleText + "\n",
      " " + sampleText,
      "\xef\xbb\xbf" + sampleText,  // byte-order mark
      replaced("\":\"" + hashA, "\": \"" + hashA),
      replaced(",\"identifier\"", ", \"identifier\""),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":2"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":1.0"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":\"1\""),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":true"),
      replaced(",\"schemaVersion\":1", ""),
      replaced("\"files\":{", "\"extra\":0,\"files\":{"),
      replaced(",\"schemaVersion\":1}", ",\"schemaVersion\":1,\"zzz\":null}"),
      files + ",\"schemaVersion\":1,\"identifier\":\"x\"}",          // members out of order
      files + ",\"identifier\":\"x\",\"identifier\":\"x\",\"schemaVersion\":1}",
      "{\"files\":{\"Contents/MacOS/Lumenweaver\":\"" + hashB + "\",\"Contents/Info.plist\":\"" +
          hashA + "\"},\"identifier\":\"x\",\"schemaVersion\":1}",    // paths out of order
      "{\"files\":{\"Contents/Info.plist\":\"" + hashA + "\",\"Contents/Info.plist\":\"" + hashA +
          "\"},\"identifier\":\"x\",\"schemaVersion\":1}",            // a path twice
      replaced(hashA, std::string(64, 'A')),
      replaced(hashA, std::string(63, 'a')),
      replaced(hashA, std::string(65, 'a')),
      replaced(hashA, std::string(63, 'a') + "g"),
      replaced("\"" + hashA + "\"", "1"),
      replaced("Contents/Info.plist", "Contents\\/Info.plist"),
      replaced("Contents/Info.plist", "Contents/\\u0049nfo.plist"),
      replaced("Contents/Info.plist", "/Contents/Info.plist"),
      replaced("Contents/Info.plist", "Contents/Info.plist/"),
      replaced("Contents/Info.plist", "Contents//Info.plist"),
      replaced("Contents/Info.plist", "Contents/./Info.plist"),
      replaced("Contents/Info.plist", "Contents/../Info.plist"),
      replaced("Contents/Info.plist", ".."),
      replaced("Contents/Info.plist", "Contents/Info.plist\\u0000.txt"),
      replaced("Contents/Info.plist", "Contents/_CodeSignature/CodeResources"),
      replaced("Contents/Info.plist", "Contents/_CodeSignature"),
      replaced("Contents/Info.plist", "Contents/Info.pl\xff"),
      "{\"files\":[],\"identifier\":\"x\",\"schemaVersion\":1}",
      replaced("\"com.lumenweaver.desktop\"", "[\"com.lumenweaver.desktop\"]"),
      "[" + sampleText + "]",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 200)));
    EXPECT_FALSE(CodeResources::decode(text).has_value());
  }
}

TEST(CodeResources, SealablePaths) {
  for (const char* path : {"a", "Contents/Info.plist", "Contents/_CodeSignatureX/a",
                           "_CodeSignature/a", "Contents/Resources/_CodeSignature/a", "...", ".a"})
    EXPECT_TRUE(CodeResources::isSealablePath(path)) << path;
  for (const char* path : {"", "/", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b",
                           "Contents/_CodeSignature", "Contents/_CodeSignature/CodeResources",
                           "Contents/_CodeSignature/x/y"})
    EXPECT_FALSE(CodeResources::isSealablePath(path)) << path;
  EXPECT_FALSE(CodeResources::isSealablePath(std::string("a\0b", 3)));
}

TEST(CodeResources, EncoderRefusesWhatTheDecoderWouldRefuse) {
  const CodeResourcesDocument refused[] = {
      {{{"b", hashA}, {"a", hashA}}, "x"},
      {{{"a", hashA}, {"a", hashA}}, "x"},
      {{{"a/../b", hashA}}, "x"},
      {{{"a", std::string(64, 'A')}}, "x"},
      {{{"a\xff", hashA}}, "x"},
      {{{"a", hashA}}, "\xff"},
  };
  for (const CodeResourcesDocument& document : refused)
    EXPECT_THROW(CodeResources::encode(document), std::invalid_argument);
}

}  // namespace
}  // namespace lw
