#include "platform/property_list_file.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/bundle_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::InfoPlist;

PropertyListInteger negative(std::int64_t value) { return PropertyListInteger::of(value); }

// Runs work on a thread with a 512 KiB stack and waits for it.
void runOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
            0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

// A binary property list assembled object by object, 4-byte offsets and references.
std::string bigEndian(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string reference(std::uint64_t index) { return bigEndian(index, 4); }
std::string binaryPropertyList(const std::vector<std::string>& objects, std::uint64_t root = 0) {
  std::string out = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    table += bigEndian(out.size(), 4);
    out += object;
  }
  const std::uint64_t tableStart = out.size();
  out += table;
  out += std::string(6, '\0') + '\x04' + '\x04';
  out += bigEndian(objects.size(), 8) + bigEndian(root, 8) + bigEndian(tableStart, 8);
  return out;
}
// {"a": object 2}, the key being object 1.
std::vector<std::string> dictionaryOfA() {
  return {"\xD1" + reference(1) + reference(2),
          "\x51"
          "a"};
}

TEST(PropertyListTest, ReadsTheRootEntriesOfXMLAndBinaryLists) {
  const InfoPlist source = InfoPlist()
                               .set("text", test::plistString("Lumenweaver \xC3\xA9"))
                               .set("empty", test::plistString(""))
                               .set("small", "<integer>42</integer>")
                               .set("negative", "<integer>-5</integer>")
                               .set("minimum", "<integer>-9223372036854775808</integer>")
                               .set("maximum", "<integer>9223372036854775807</integer>")
                               .set("beyondSigned", "<integer>18446744073709551615</integer>")
                               .set("yes", "<true/>")
                               .set("no", "<false/>")
                               .set("real", "<real>1.5</real>")
                               .set("array", "<array><string>x</string></array>")
                               .set("dictionary", "<dict><key>k</key><integer>1</integer></dict>")
                               .set("data", "<data>AAEC</data>")
                               .set("date", "<date>2024-01-01T00:00:00Z</date>");
  const PropertyListDictionary expected = {
      {"text", std::string("Lumenweaver \xC3\xA9")},
      {"empty", std::string()},
      {"small", PropertyListInteger{42, false}},
      {"negative", negative(-5)},
      {"minimum", negative(INT64_MIN)},
      {"maximum", PropertyListInteger{INT64_MAX, false}},
      {"beyondSigned", PropertyListInteger{UINT64_MAX, false}},
      {"yes", true},
      {"no", false},
      {"real", PropertyListOther{}},
      {"array", PropertyListOther{}},
      {"dictionary", PropertyListOther{}},
      {"data", PropertyListOther{}},
      {"date", PropertyListOther{}},
  };
  EXPECT_EQ(PropertyList::parseDictionary(source.xml()), expected);
  EXPECT_EQ(PropertyList::parseDictionary(source.binary()), expected);
}

TEST(PropertyListTest, IntegersKeepTheirSignAndDecimalForm) {
  struct Row {
    PropertyListInteger value;
    const char* decimal;
  };
  for (const Row& row : std::vector<Row>{{{0, false}, "0"},
                                         {negative(-1), "-1"},
                                         {negative(INT64_MIN), "-9223372036854775808"},
                                         {{UINT64_MAX, false}, "18446744073709551615"}})
    EXPECT_EQ(row.value.decimal(), row.decimal);
}

TEST(PropertyListTest, RefusesWhatIsNotADictionaryWithTextKeysAndText) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"no bytes", ""},
      {"not a property list", "garbage"},
      {"array root", head + "<array><string>x</string></array></plist>"},
      {"text root", head + "<string>x</string></plist>"},
      {"unterminated", head + "<dict><key>a</key><string>x</string>"},
      {"key not UTF-8", head + "<dict><key>\xFF</key><string>x</string></dict></plist>"},
      {"text not UTF-8", head + "<dict><key>a</key><string>\xC0\xAF</string></dict></plist>"},
      {"binary, truncated trailer",
       InfoPlist().set("a", test::plistString("b")).binary().substr(0, 40)},
      {"binary, reference past the objects",
       binaryPropertyList({"\xD1" + reference(1) + reference(7),
                           "\x51"
                           "a"})},
      // libplist aborts on such a key rather than refusing it.
      {"binary, key with a NUL character", binaryPropertyList({"\xD1" + reference(1) + reference(2),
                                                               std::string("\x53"
                                                                           "a\0b",
                                                                           4),
                                                               "\x51"
                                                               "x"})},
      {"binary, UTF-16 key with a NUL character",
       binaryPropertyList({"\xD1" + reference(1) + reference(2),
                           std::string("\x62\x00\x61\x00\x00", 5),
                           "\x51"
                           "x"})},
      {"binary, key that is not text",
       binaryPropertyList({"\xD1" + reference(1) + reference(2), "\x10\x01",
                           "\x51"
                           "x"})},
      {"binary, array inside itself",
       [] {
         auto objects = dictionaryOfA();
         objects.push_back("\xA1" + reference(2));
         return binaryPropertyList(objects);
       }()},
  };
  for (const auto& [name, bytes] : rows)
    EXPECT_EQ(PropertyList::parseDictionary(bytes), std::nullopt) << name;
}

TEST(PropertyListTest, SharedObjectsCountOnceForEachReference) {
  // Each array holds the next one twice: a few hundred bytes that expand to 2^levels
  // nodes (20 levels: about 100 MiB for the parser; 40 would exhaust any machine).
  const auto nested = [](int levels) {
    auto objects = dictionaryOfA();
    for (int i = 0; i < levels; ++i)
      objects.push_back("\xA2" + reference(objects.size() + 1) + reference(objects.size() + 1));
    objects.push_back("\x09");  // true
    return binaryPropertyList(objects);
  };
  EXPECT_EQ(PropertyList::parseDictionary(nested(20)), std::nullopt);
  // Modest sharing, as a writer that keeps equal values once produces, is fine.
  const PropertyListDictionary expected = {{"a", PropertyListOther{}}};
  EXPECT_EQ(PropertyList::parseDictionary(nested(8)), expected);

  InfoPlist repeated;
  for (int i = 0; i < 200; ++i)
    repeated.set("key" + std::to_string(i), test::plistString("same value"));
  const auto parsed = PropertyList::parseDictionary(repeated.binary());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 200u);
}

TEST(PropertyListTest, DeepNestingNeitherExhaustsTheStackNorTakesLong) {
  const PropertyListDictionary expected = {{"a", PropertyListOther{}}};
  // XML as deep as the size cap allows, closed and unclosed, parsed from a thread with
  // a small stack: the parser's recursion must not depend on the caller's stack.
  const std::string head = "<plist version=\"1.0\"><dict><key>a</key>";
  std::string closed = head;
  const std::size_t closedLevels = (PropertyList::maximumFileBytes - 100) / 15;
  for (std::size_t i = 0; i < closedLevels; ++i) closed += "<array>";
  for (std::size_t i = 0; i < closedLevels; ++i) closed += "</array>";
  closed += "</dict></plist>";
  std::string unclosed = head;
  while (unclosed.size() + 7 <= PropertyList::maximumFileBytes) unclosed += "<array>";
  std::optional<PropertyListDictionary> closedResult, unclosedResult;
  runOnSmallStack([&] {
    closedResult = PropertyList::parseDictionary(closed);
    unclosedResult = PropertyList::parseDictionary(unclosed);
  });
  EXPECT_EQ(closedResult, expected);
  EXPECT_EQ(unclosedResult, std::nullopt);

  // A binary chain of nested arrays: a few hundred levels parse; one as deep as the
  // size cap allows is refused before the parser spends minutes on it.
  const auto chain = [](std::size_t objectsWanted) {
    auto objects = dictionaryOfA();
    while (objects.size() + 1 < objectsWanted)
      objects.push_back("\xA1" + reference(objects.size() + 1));
    objects.push_back("\xA0");
    return binaryPropertyList(objects);
  };
  EXPECT_EQ(PropertyList::parseDictionary(chain(200)), expected);
  EXPECT_EQ(PropertyList::parseDictionary(chain(PropertyList::maximumFileBytes / 9 - 10)),
            std::nullopt);
}

class PropertyListFileTest : public ::testing::Test {
 protected:
  std::optional<PropertyListDictionary> read(const std::string& name) {
    return PropertyList::readDictionary(fileSystem, directory / name);
  }
  test::TempDirectory directory;
  PosixFileSystem fileSystem;
};

TEST_F(PropertyListFileTest, ReadsARegularFileUpToTheCap) {
  const PropertyListDictionary expected = {{"a", std::string("b")}};
  std::string bytes = InfoPlist().set("a", test::plistString("b")).xml();
  test::writeFile(directory / "Info.plist", bytes);
  EXPECT_EQ(read("Info.plist"), expected);

  bytes.resize(PropertyList::maximumFileBytes, '\n');  // white space after the document
  test::writeFile(directory / "AtCap.plist", bytes);
  EXPECT_EQ(read("AtCap.plist"), expected);
  test::writeFile(directory / "OverCap.plist", bytes + "\n");
  EXPECT_EQ(test::systemErrorOf([&] { read("OverCap.plist"); }), EFBIG);

  test::writeFile(directory / "Garbage.plist", "garbage");
  EXPECT_EQ(read("Garbage.plist"), std::nullopt);
}

TEST_F(PropertyListFileTest, RefusesWhatIsNotARegularFileWithoutOpeningThroughIt) {
  test::writeFile(directory / "Info.plist", InfoPlist().set("a", test::plistString("b")).xml());
  ASSERT_EQ(::symlink((directory / "Info.plist").c_str(), (directory / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((directory / "folder").c_str(), 0700), 0);
  EXPECT_EQ(test::systemErrorOf([&] { read("link"); }), ELOOP);
  EXPECT_EQ(test::systemErrorOf([&] { read("fifo"); }), EINVAL);  // and does not hang
  EXPECT_EQ(test::systemErrorOf([&] { read("folder"); }), EINVAL);
  EXPECT_EQ(test::systemErrorOf([&] { read("missing"); }), ENOENT);
}

}  // namespace
}  // namespace lw
