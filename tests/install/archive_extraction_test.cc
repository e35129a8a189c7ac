// Hostile archives, written at test time, through the preparation's whole calling
// order into a fresh destination: the error each one ends with, how far it got, and
// that nothing was created outside the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "support/isolation.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_archive.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw {
namespace {

using test::TempDirectory;
using test::ZipEntry;
namespace zip = test::zip;

// What is in the test's tree outside the destination.
test::TreeSnapshot outsideOf(const std::string& root, const std::string& destinationName) {
  test::TreeSnapshot snapshot = test::snapshotTree(root);
  std::erase_if(snapshot, [&](const auto& item) {
    return item.first == destinationName || item.first.starts_with(destinationName + "/");
  });
  return snapshot;
}

enum class Reached { nothing, extraction };

struct UnpackResult {
  std::optional<UpdateInstallError> error;
  Reached reached = Reached::nothing;
};

struct ArchiveUnpacking : testing::Test {
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;

  // The preparation's order: nothing is written before both policies have passed.
  UnpackResult unpack(const std::string& archive, const std::string& destination) {
    UnpackResult result;
    result.error = test::raisedCase<UpdateInstallError>([&] {
      const std::vector<std::string> names = listArchiveEntryNames(platform, archive);
      UpdateArchiveEntryPolicy::validate(names);
      listArchiveEntryAttributes(platform, archive);
      fileSystem.createDirectory(destination, 0700, false);
      result.reached = Reached::extraction;
      extractArchive(platform, archive, destination);
      verifyExtractedLayout(platform, destination, destination + "/Lumenweaver.app");
    });
    return result;
  }
};

// "@ROOT@" in names, contents and local names stands for the test's private directory,
// so absolute names and link targets point at a place the test watches.
std::string rooted(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;)
    text.replace(at, 6, root);
  return text;
}

struct HostileArchive {
  const char* description;
  std::vector<ZipEntry> entries;
  std::optional<UpdateInstallError> error;
  Reached reached;
  std::optional<std::string> bytes = std::nullopt;  // instead of entries
};

std::vector<ZipEntry> bundleWith(std::vector<ZipEntry> extra) {
  std::vector<ZipEntry> entries = test::sampleBundleEntries();
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

ZipEntry withLocalName(ZipEntry entry, std::string localName) {
  entry.localName = std::move(localName);
  return entry;
}

ZipEntry withoutUtf8Flag(ZipEntry entry) {
  entry.utf8Name = false;
  return entry;
}

ZipEntry withMode(ZipEntry entry, std::uint32_t mode) {
  entry.externalAttributes = (entry.externalAttributes & 0xffff) | (mode << 16);
  return entry;
}

const auto unsafe = UpdateInstallError::unsafeArchive;
const auto invalid = UpdateInstallError::invalidApplicationBundle;

std::vector<HostileArchive> catalogue() {
  const std::string sample = test::zipArchive(test::sampleBundleEntries());
  return {
      {"a well-formed bundle", test::sampleBundleEntries(), std::nullopt, Reached::extraction},
      {"made on Windows (DOS attributes only)",
       {zip::windowsDirectory("Lumenweaver.app/"), zip::windowsDirectory("Lumenweaver.app/Contents/"),
        zip::windowsFile("Lumenweaver.app/Contents/Info.plist"),
        zip::windowsFile("Lumenweaver.app/Contents/read-only", "x", 0x21)},
       std::nullopt, Reached::extraction},
      {"files without directory entries", {zip::file("Lumenweaver.app/Contents/MacOS/Lumenweaver")},
       std::nullopt, Reached::extraction},
      {"a name with spaces and non-ASCII letters",
       bundleWith({zip::file("Lumenweaver.app/Contents/Résumé 日本.txt")}), std::nullopt,
       Reached::extraction},
      // The lister shows control characters as ^X, so the policy never sees them; the
      // extractor drops them, and what it writes stays inside the bundle.
      {"control characters", bundleWith({zip::file("Lumenweaver.app/a\x01" "b"),
                                          zip::file("Lumenweaver.app/\x1b[31mred")}),
       std::nullopt, Reached::extraction},
      {"control characters hiding dot-dot",
       bundleWith({zip::file("Lumenweaver.app/.\x01./.\x01./.\x01./escaped")}), std::nullopt,
       Reached::extraction},

      {"dot-dot at the start", bundleWith({zip::file("../escaped")}), unsafe, Reached::nothing},
      {"dot-dot below the bundle", bundleWith({zip::file("Lumenweaver.app/../../escaped")}), unsafe,
       Reached::nothing},
      {"dot-dot deeper down",
       bundleWith({zip::file("Lumenweaver.app/Contents/../../../../escaped")}), unsafe,
       Reached::nothing},
      {"dot-dot as a directory entry", bundleWith({zip::directory("Lumenweaver.app/../")}), unsafe,
       Reached::nothing},
      {"an absolute name", bundleWith({zip::file("@ROOT@/absolute")}), unsafe, Reached::nothing},
      {"an absolute name inside the bundle's name",
       bundleWith({zip::file("/Lumenweaver.app/Contents/x")}), unsafe, Reached::nothing},
      {"backslashes", bundleWith({zip::file("Lumenweaver.app\\..\\..\\..\\escaped")}), unsafe,
       Reached::nothing},
      {"a delete character (shown as it is)", bundleWith({zip::file("Lumenweaver.app/a\x7f")}),
       unsafe, Reached::nothing},
      {"a second top-level bundle", bundleWith({zip::file("Other.app/x")}), unsafe,
       Reached::nothing},
      {"a second top-level file", bundleWith({zip::file("README")}), unsafe, Reached::nothing},
      {"__MACOSX", bundleWith({zip::directory("__MACOSX/"), zip::file("__MACOSX/._x")}), unsafe,
       Reached::nothing},
      {"a name that is not UTF-8", bundleWith({withoutUtf8Flag(zip::file("Lumenweaver.app/caf\xe9"))}),
       unsafe, Reached::nothing},

      {"a link inside the bundle",
       bundleWith({zip::symbolicLink("Lumenweaver.app/Contents/link", "Info.plist")}), unsafe,
       Reached::nothing},
      {"a link pointing outside",
       bundleWith({zip::symbolicLink("Lumenweaver.app/Contents/outside", "@ROOT@/outside")}),
       unsafe, Reached::nothing},
      {"a link, then a file through it",
       bundleWith({zip::symbolicLink("Lumenweaver.app/Contents/through", "@ROOT@/outside"),
                   zip::file("Lumenweaver.app/Contents/through/planted")}),
       unsafe, Reached::nothing},
      {"a FIFO", bundleWith({zip::special("Lumenweaver.app/fifo", S_IFIFO)}), unsafe,
       Reached::nothing},
      {"a character device", bundleWith({zip::special("Lumenweaver.app/tty", S_IFCHR)}), unsafe,
       Reached::nothing},
      {"a block device", bundleWith({zip::special("Lumenweaver.app/disk", S_IFBLK)}), unsafe,
       Reached::nothing},
      {"a socket", bundleWith({zip::special("Lumenweaver.app/socket", S_IFSOCK)}), unsafe,
       Reached::nothing},
      {"an entry without a file type", bundleWith({withMode(zip::file("Lumenweaver.app/x"), 0644)}),
       unsafe, Reached::nothing},

      // Made on VMS: listed without a Unix mode, unpacked as a link all the same. Only
      // the layout walk stops these.
      {"a VMS-made link inside",
       bundleWith({zip::vmsSymbolicLink("Lumenweaver.app/Contents/link", "Info.plist")}), unsafe,
       Reached::extraction},
      {"a VMS-made link to outside, then a file through it",
       bundleWith({zip::vmsSymbolicLink("Lumenweaver.app/Contents/through", "@ROOT@/outside"),
                   zip::file("Lumenweaver.app/Contents/through/planted")}),
       invalid, Reached::extraction},
      {"a VMS-made link inside an unreadable directory",
       bundleWith({zip::directory("Lumenweaver.app/Contents/Locked/", 0311),
                   zip::vmsSymbolicLink("Lumenweaver.app/Contents/Locked/link", "@ROOT@/outside")}),
       unsafe, Reached::extraction},
      {"the bundle itself a VMS-made link",
       {zip::vmsSymbolicLink("Lumenweaver.app", "@ROOT@/outside")}, unsafe, Reached::extraction},
      {"the bundle a plain file", {zip::file("Lumenweaver.app")}, invalid, Reached::extraction},

      {"a duplicate name", bundleWith({zip::file("Lumenweaver.app/Contents/Info.plist", "second")}),
       invalid, Reached::extraction},
      {"a local header name that differs from the central directory's",
       bundleWith({withLocalName(zip::file("Lumenweaver.app/Contents/AAAAAAAAAAAAAAAAAAAAAA"),
                                 "../../../../../escaped")}),
       invalid, Reached::extraction},
      {"an empty archive", {}, invalid, Reached::nothing, test::zipArchive({})},
      {"a truncated archive", {}, invalid, Reached::nothing, sample.substr(0, sample.size() / 2)},
      {"an archive without its end record", {}, invalid, Reached::nothing,
       sample.substr(0, sample.size() - 22)},
      {"not a zip file", {}, invalid, Reached::nothing, std::string("Lumenweaver.app/\n")},
      {"an empty file", {}, invalid, Reached::nothing, std::string()},
  };
}

TEST_F(ArchiveUnpacking, EachHostileArchiveEndsWithItsErrorAndStaysInside) {
  for (const HostileArchive& c : catalogue()) {
    SCOPED_TRACE(c.description);
    TempDirectory directory;
    const std::string root = directory.path();
    // Deep enough that a name climbing out of the destination lands in the watched tree.
    test::writeFile(directory / "placeholder", "");
    fileSystem.createDirectory(directory / "a/b/c", 0700, true);
    fileSystem.createDirectory(directory / "outside", 0700, false);
    const std::string archive = directory / "LumenweaverUpdate.zip";
    const std::string destination = directory / "a/b/c/destination";
    if (c.bytes) {
      test::writeFile(archive, *c.bytes);
    } else {
      std::vector<ZipEntry> entries = c.entries;
      for (ZipEntry& entry : entries) {
        entry.name = rooted(entry.name, root);
        entry.data = rooted(entry.data, root);
      }
      test::writeZipArchive(archive, entries);
    }
    const test::TreeSnapshot before = outsideOf(root, "a/b/c/destination");

    const UnpackResult result = unpack(archive, destination);

    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.reached, c.reached);
    EXPECT_EQ(test::exists(destination), c.reached == Reached::extraction);
    EXPECT_EQ(test::treeDifference(before, outsideOf(root, "a/b/c/destination")), "");
    EXPECT_FALSE(test::exists("/escaped"));
    if (test::exists(destination)) {
      EXPECT_NO_THROW(fileSystem.removeTree(destination));
      EXPECT_FALSE(test::exists(destination));
    }
  }
}

TEST_F(ArchiveUnpacking, AWellFormedBundleUnpacksAsArchived) {
  TempDirectory directory;
  test::writeZipArchive(directory / "a.zip", test::sampleBundleEntries());
  ASSERT_EQ(unpack(directory / "a.zip", directory / "d").error, std::nullopt);
  EXPECT_EQ(test::readFile(directory / "d/Lumenweaver.app/Contents/MacOS/Lumenweaver"),
            "\xcf\xfa\xed\xfe");
  EXPECT_EQ(test::permissionsOf(directory / "d/Lumenweaver.app/Contents/MacOS/Lumenweaver"), 0755u);
  EXPECT_EQ(listArchiveEntryNames(platform, directory / "a.zip"),
            (std::vector<std::string>{"Lumenweaver.app/", "Lumenweaver.app/Contents/",
                                      "Lumenweaver.app/Contents/Info.plist",
                                      "Lumenweaver.app/Contents/MacOS/",
                                      "Lumenweaver.app/Contents/MacOS/Lumenweaver"}));
}

// As root every directory is readable, so the link above is found by the walk anyway;
// for an ordinary user the directory's mode hides it, and the walk must not skip it.
TEST_F(ArchiveUnpacking, AnUnreadableDirectoryFailsClosedForAnUnprivilegedUser) {
  TempDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  const std::string work = directory / "work";
  fileSystem.createDirectory(work, 0755, false);
  test::writeZipArchive(work + "/a.zip",
                        bundleWith({zip::directory("Lumenweaver.app/Contents/Locked/", 0311),
                                    zip::vmsSymbolicLink("Lumenweaver.app/Contents/Locked/link",
                                                         directory / "outside")}));
  test::giveToUnprivilegedUser(work);
  const test::ChildOutcome outcome = test::runAsUnprivilegedUser([&] {
    const UnpackResult result = unpack(work + "/a.zip", work + "/destination");
    if (!test::exists(work + "/destination/Lumenweaver.app/Contents/Locked"))
      throw "the locked directory was not unpacked";
    if (result.error != UpdateInstallError::unsafeArchive) throw "not refused as unsafe";
  });
  EXPECT_TRUE(outcome.succeeded());
}

// The extractor runs out of space on a 1 MiB file system of the test's own: the run
// fails as a failed tool, and what it wrote can be removed.
TEST_F(ArchiveUnpacking, AZipBombThatFillsTheDiskFailsAndLeavesARemovableDestination) {
  TempDirectory directory;
  const std::string small = directory / "small";
  fileSystem.createDirectory(small, 0700, false);
  ZipEntry bomb = zip::file("Lumenweaver.app/Contents/zeros");
  bomb.deflatedZeros = 64 << 20;
  test::writeZipArchive(directory / "bomb.zip", bundleWith({bomb}));
  test::mountPrivateTmpfs(small, 1 << 20);

  const UnpackResult result = unpack(directory / "bomb.zip", small + "/destination");
  EXPECT_EQ(result.error, UpdateInstallError::invalidApplicationBundle);
  EXPECT_EQ(result.reached, Reached::extraction);
  EXPECT_NO_THROW(fileSystem.removeTree(small + "/destination"));
  EXPECT_FALSE(test::exists(small + "/destination"));
  test::unmountPrivateTmpfs(small);
}

}  // namespace
}  // namespace lw
