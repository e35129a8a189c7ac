// verifyExtractedLayout on destinations built directly on disk: which single item is
// accepted, how the expected path is compared, and whose error a failed listing is.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw {
namespace {

using test::TempDirectory;

void makeBundle(const std::string& destination) {
  ASSERT_EQ(::mkdir((destination + "/Lumenweaver.app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((destination + "/Lumenweaver.app/Contents").c_str(), 0755), 0);
  test::writeFile(destination + "/Lumenweaver.app/Contents/Info.plist", "x");
}

struct Layout {
  const char* description;
  std::function<void(const std::string& destination)> build;
  // The expected bundle path, relative to the destination as the caller spells it.
  std::string expected;
  std::optional<UpdateInstallError> error;
};

const Layout layouts[] = {
    {"the bundle alone", makeBundle, "/Lumenweaver.app", std::nullopt},
    {"the expected path spelled with . and ..", makeBundle, "/./x/../Lumenweaver.app/",
     std::nullopt},
    {"nothing at all", [](auto&) {}, "/Lumenweaver.app", UpdateInstallError::invalidApplicationBundle},
    {"a hidden item beside the bundle",
     [](const std::string& d) {
       makeBundle(d);
       test::writeFile(d + "/.DS_Store", "");
     },
     "/Lumenweaver.app", UpdateInstallError::invalidApplicationBundle},
    {"a second bundle",
     [](const std::string& d) {
       makeBundle(d);
       ASSERT_EQ(::mkdir((d + "/Other.app").c_str(), 0755), 0);
     },
     "/Lumenweaver.app", UpdateInstallError::invalidApplicationBundle},
    {"one item under another name",
     [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/Other.app").c_str(), 0755), 0); },
     "/Lumenweaver.app", UpdateInstallError::invalidApplicationBundle},
    {"the bundle, but another expected path", makeBundle, "/Lumenweaver.app/Contents",
     UpdateInstallError::invalidApplicationBundle},
    {"the bundle a file",
     [](const std::string& d) { test::writeFile(d + "/Lumenweaver.app", "x"); },
     "/Lumenweaver.app", UpdateInstallError::invalidApplicationBundle},
    {"the bundle a link to a real bundle",
     [](const std::string& d) {
       ASSERT_EQ(::mkdir((d + "/../real.app").c_str(), 0755), 0);
       ASSERT_EQ(::symlink("../real.app", (d + "/Lumenweaver.app").c_str()), 0);
     },
     "/Lumenweaver.app", UpdateInstallError::unsafeArchive},
    {"a link deep inside",
     [](const std::string& d) {
       makeBundle(d);
       ASSERT_EQ(::symlink("Info.plist", (d + "/Lumenweaver.app/Contents/.alias").c_str()), 0);
     },
     "/Lumenweaver.app", UpdateInstallError::unsafeArchive},
};

struct ExtractedLayout : testing::Test {
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  test::TestPlatform parts{fileSystem, system};
};

TEST_F(ExtractedLayout, ExactlyTheExpectedBundleAndNoLinkBelowIt) {
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.description);
    TempDirectory directory;
    const std::string destination = directory / "destination";
    ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0);
    layout.build(destination);
    EXPECT_EQ(test::raisedCase<UpdateInstallError>([&] {
                verifyExtractedLayout(parts.platform, destination, destination + layout.expected);
              }),
              layout.error);
  }
}

TEST_F(ExtractedLayout, AFailedListingIsThePlatformsError) {
  TempDirectory directory;
  EXPECT_EQ(test::systemErrorOf([&] {
              verifyExtractedLayout(parts.platform, directory / "missing",
                                    directory / "missing/Lumenweaver.app");
            }),
            ENOENT);

  struct FailingListing : ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    std::vector<DirectoryEntry> listDirectory(const std::string&) override {
      throw std::system_error(EIO, std::generic_category());
    }
  } failing{fileSystem};
  test::TestPlatform failingParts{failing, system};
  makeBundle(directory.path());
  EXPECT_EQ(test::systemErrorOf([&] {
              verifyExtractedLayout(failingParts.platform, directory.path(),
                                    directory / "Lumenweaver.app");
            }),
            EIO);
}

}  // namespace
}  // namespace lw
