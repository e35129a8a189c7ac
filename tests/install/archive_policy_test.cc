// The two listing policies as tables: entry names, and long-listing lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "support/raised_case.h"

namespace lw {
namespace {

using namespace std::string_literals;

std::optional<UpdateInstallError> nameRefusal(const std::vector<std::string>& names) {
  return test::raisedCase<UpdateInstallError>([&] { UpdateArchiveEntryPolicy::validate(names); });
}

std::optional<UpdateInstallError> listingRefusal(const std::string& listing) {
  return test::raisedCase<UpdateInstallError>(
      [&] { UpdateArchiveAttributePolicy::validate(listing); });
}

TEST(UpdateArchiveEntryPolicy, NamesInsideTheOneBundlePass) {
  const std::vector<std::string> names = {
      "Lumenweaver.app/",
      "Lumenweaver.app",
      "Lumenweaver.app/Contents/MacOS/Lumenweaver",
      "Lumenweaver.app/Contents/Resources/Read Me.txt",
      "Lumenweaver.app/ leading and trailing spaces ",
      "Lumenweaver.app/Contents/Résumé 日本.txt",
      "Lumenweaver.app/.hidden",
      "Lumenweaver.app/...",
      "Lumenweaver.app/..x/x..",
      "Lumenweaver.app/Contents/",
      // How the lister shows a control character; the extractor drops the character.
      "Lumenweaver.app/a^Ab",
      // Only U+0000 to U+001F and U+007F count as control characters.
      "Lumenweaver.app/next\u0085line",
      "Lumenweaver.app/line\u2028separator",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nameRefusal({name}), std::nullopt);
  }
  EXPECT_EQ(nameRefusal(names), std::nullopt);
}

TEST(UpdateArchiveEntryPolicy, EveryWayOutOfTheBundleIsUnsafe) {
  const std::vector<std::string> names = {
      "",
      "/",
      "Lumenweaver.appx",
      "Lumenweaver.app.",
      "Lumenweaver.appx/Contents",
      "lumenweaver.app/Contents",
      "LUMENWEAVER.APP/",
      " Lumenweaver.app/",
      "Other.app/",
      "README",
      "__MACOSX/x",
      "__MACOSX/Lumenweaver.app/._Info.plist",
      "/Lumenweaver.app/x",
      "//Lumenweaver.app/x",
      "./Lumenweaver.app/x",
      "../Lumenweaver.app/x",
      "Lumenweaver.app//",
      "Lumenweaver.app/a//b",
      "Lumenweaver.app/./a",
      "Lumenweaver.app/a/../b",
      "Lumenweaver.app/..",
      "Lumenweaver.app/../",
      "Lumenweaver.app/.",
      "Lumenweaver.app/a/..",
      "Lumenweaver.app/../../etc/passwd",
      "Lumenweaver.app\\..\\..\\x",
      "Lumenweaver.app/a\\b",
      "Lumenweaver.app/a\tb",
      "Lumenweaver.app/a\x1b[31mb",
      "Lumenweaver.app/a\x7f",
      "Lumenweaver.app/a\nb",
      "Lumenweaver.app/a\rb",
      "Lumenweaver.app/a\0b"s,
      // Not text at all: a raw Latin-1 byte, an overlong "/", a lone surrogate.
      "Lumenweaver.app/caf\xe9",
      "Lumenweaver.app/a\xc0\xaf" "b",
      "Lumenweaver.app/\xed\xa0\x80",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(nameRefusal({name}), UpdateInstallError::unsafeArchive);
    // One bad name anywhere fails the whole archive.
    EXPECT_EQ(nameRefusal({"Lumenweaver.app/", "Lumenweaver.app/Contents/", name}),
              UpdateInstallError::unsafeArchive);
  }
  EXPECT_EQ(nameRefusal({}), UpdateInstallError::unsafeArchive);
}

// "Lumenweaver.app" and then `levels` more components, the last one `last`.
std::string nestedName(std::size_t levels, const std::string& last) {
  std::string name = "Lumenweaver.app";
  for (std::size_t level = 1; level < levels; ++level) name += "/d";
  return name + "/" + last;
}

TEST(UpdateArchiveEntryPolicy, EntriesDeeperThan128LevelsBelowTheBundleAreUnsafe) {
  struct Row {
    std::string name;
    bool passes;
  };
  const std::vector<Row> rows = {
      {nestedName(128, "file"), true},
      {nestedName(128, "directory/"), true},  // the trailing "/" is no level
      {nestedName(129, "file"), false},
      {nestedName(129, "directory/"), false},
      {nestedName(1100, "file"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    EXPECT_EQ(nameRefusal({"Lumenweaver.app/", row.name}),
              row.passes ? std::nullopt : std::optional(UpdateInstallError::unsafeArchive));
  }
}

// Real lines of the long listing, as the lister prints them.
const std::string header =
    "Archive:  /tmp/staged/LumenweaverUpdate.zip\n"
    "Zip file size: 1263 bytes, number of entries: 5\n";
const std::string trailer = "5 files, 42 bytes uncompressed, 42 bytes compressed:  0.0%\n";
std::string entryLine(const std::string& mode, const std::string& name) {
  return mode + "  3.0 unx       12 bx        12 stor 24-Jan-01 00:00 " + name + "\n";
}

TEST(UpdateArchiveAttributePolicy, PlainFilesDirectoriesAndOtherLinesPass) {
  const std::vector<std::string> listings = {
      "",
      "\n\r\n\n",
      " \t \n",
      header + entryLine("drwxr-xr-x", "Lumenweaver.app/") +
          entryLine("-rw-r--r--", "Lumenweaver.app/Contents/Info.plist") +
          entryLine("-rwxr-xr-x", "Lumenweaver.app/Contents/MacOS/Lumenweaver") + trailer,
      // Every character the permission positions allow.
      entryLine("-rwsr-sr-t", "a") + entryLine("drwxrwxrwT", "b") + entryLine("-r-S--S---", "c"),
      // Made on Windows: seven-character DOS attribute strings are not mode strings.
      "drwx---     2.0 fat        0 b-        0 stor 24-Jan-01 00:00 Lumenweaver.app/\n"
      "-rw-a--     2.0 fat        1 b-        1 stor 24-Jan-01 00:00 Lumenweaver.app/a.txt\n",
      // Made on VMS: no mode string, so not an entry line this policy can judge.
      "RWED,RWED,RWED  vms       11 b-       11 stor 24-Jan-01 00:00 Lumenweaver.app/x\n",
      // Ten characters but a letter outside "rwxstST-" after the first: not an entry line.
      "lrwxr-xr-q rest\n",
      "lRWXR-XR-X rest\n",
      "l?????????\n",
      // Not ten characters: not entry lines.
      "lrwxr-xr-\n",
      "lrwxr-xr-xx\n",
      "-lrwxr-xr-x\n",
      // The link letter anywhere but the first field.
      "-rw-r--r-- lrwxr-xr-x\n",
      "name lrwxr-xr-x\n",
      // Leading white space of any kind, then a plain file.
      "   -rw-r--r-- a\n",
      "\u3000\u00a0-rw-r--r-- a\n",
      // A combining mark makes eleven scalars: not a mode string.
      "l\u0301rwxr-xr-x\n",
      // No line end after the last line.
      "-rw-r--r-- a",
  };
  for (const std::string& listing : listings) {
    SCOPED_TRACE(testing::PrintToString(listing));
    EXPECT_EQ(listingRefusal(listing), std::nullopt);
  }
}

TEST(UpdateArchiveAttributePolicy, AnythingButAFileOrDirectoryIsUnsafe) {
  const std::vector<std::string> badLines = {
      entryLine("lrwxr-xr-x", "Lumenweaver.app/Contents/link"),
      entryLine("lrwxrwxrwx", "Lumenweaver.app/link"),
      entryLine("prw-r--r--", "Lumenweaver.app/fifo"),
      entryLine("crw-r--r--", "Lumenweaver.app/tty"),
      entryLine("brw-r--r--", "Lumenweaver.app/disk"),
      entryLine("srwxr-xr-x", "Lumenweaver.app/socket"),
      entryLine("?rw-------", "Lumenweaver.app/no-type"),
      entryLine("Drwxr-xr-x", "Lumenweaver.app/"),
      entryLine("ærwxr-xr-x", "Lumenweaver.app/"),
      "lrwxr-xr-x",
      "lrwxr-xr-x\n",
      // White space of every kind before the field, and every kind of line end before it.
      "\tlrwxr-xr-x x\n",
      "\u00a0lrwxr-xr-x x\n",
      "\u3000lrwxr-xr-x x\n",
      "\u2003lrwxr-xr-x x\n",
      "Lumenweaver.app/x\rlrwxr-xr-x\n",
      "Lumenweaver.app/x\vlrwxr-xr-x\n",
      "Lumenweaver.app/x\flrwxr-xr-x\n",
      "Lumenweaver.app/x\u0085lrwxr-xr-x\n",
      "Lumenweaver.app/x\u2028lrwxr-xr-x\n",
      "Lumenweaver.app/x\u2029lrwxr-xr-x\n",
      // Not UTF-8, wherever it is.
      entryLine("-rw-r--r--", "Lumenweaver.app/caf\xe9"),
      "\xff\n",
      "-rw-r--r-- \xed\xa0\x80\n",
  };
  for (const std::string& line : badLines) {
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_EQ(listingRefusal(line), UpdateInstallError::unsafeArchive);
    EXPECT_EQ(listingRefusal(header + entryLine("drwxr-xr-x", "Lumenweaver.app/") + line + "\n" +
                             entryLine("-rw-r--r--", "Lumenweaver.app/a") + trailer),
              UpdateInstallError::unsafeArchive);
  }
}

}  // namespace
}  // namespace lw
