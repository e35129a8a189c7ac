// Directory and file creation and mode changes: exact modes under any umask, links never
// followed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::permissionsOf;
using test::TempDirectory;

// Runs each test under a umask that would strip or keep every bit, so only explicit
// mode handling gives the expected modes.
class FileModes : public testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { previousMask_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(previousMask_); }

  TempDirectory directory_;
  PosixFileSystem fileSystem_;

 private:
  mode_t previousMask_ = 0;
};

// Named by the umask in octal ("umask_022"), as it is written everywhere else.
std::string umaskName(const testing::TestParamInfo<mode_t>& info) {
  std::string name = "umask_";
  for (int shift = 6; shift >= 0; shift -= 3)
    name += static_cast<char>('0' + ((info.param >> shift) & 7));
  return name;
}
INSTANTIATE_TEST_SUITE_P(Umasks, FileModes, testing::Values(0777, 0000, 0022), umaskName);

TEST_P(FileModes, CreatedDirectoriesGetExactlyTheirPermissions) {
  for (std::uint32_t mode : {0700u, 0755u, 0000u, 0777u}) {
    std::string path = directory_ / ("single-" + std::to_string(mode));
    fileSystem_.createDirectory(path, mode, false);
    EXPECT_EQ(permissionsOf(path), mode) << path;
  }
  fileSystem_.createDirectory(directory_ / "a/b/c", 0750, true);
  for (const char* created : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(permissionsOf(directory_ / created), 0750u) << created;
  fileSystem_.createDirectory(directory_ / "a/b/d/", 0700, true);  // existing parents reused
  EXPECT_EQ(permissionsOf(directory_ / "a/b"), 0750u);
  EXPECT_EQ(permissionsOf(directory_ / "a/b/d"), 0700u);
}

// What an open directory creates has exactly the mode asked for, so no caller needs to
// set it again afterwards.
TEST_P(FileModes, AnOpenDirectoryCreatesWithExactModes) {
  const std::unique_ptr<Directory> work = fileSystem_.openDirectory(directory_.path());
  // Modes the owner can still open, since the new directory is opened once made.
  for (std::uint32_t mode : {0700u, 0750u, 0755u, 0777u}) {
    const std::string name = "dir-" + std::to_string(mode);
    const std::unique_ptr<Directory> created = work->createDirectory(name, mode);
    EXPECT_EQ(permissionsOf(directory_ / name), mode) << name;
    EXPECT_EQ(created->status().permissions, mode) << name;
  }
  for (std::uint32_t mode : {0600u, 0644u, 0400u, 0666u}) {
    const std::string name = "file-" + std::to_string(mode);
    work->writeFileAtomically(name, "x", mode);
    EXPECT_EQ(permissionsOf(directory_ / name), mode) << name;
    work->writeFileAtomically(name, "y", 0640);  // a replacement gets its own mode
    EXPECT_EQ(permissionsOf(directory_ / name), 0640u) << name;
  }
}

TEST_P(FileModes, UniqueDirectoriesArePrivateAndDistinct) {
  const std::unique_ptr<Directory> work = fileSystem_.openDirectory(directory_.path());
  const std::string first = work->createUniqueDirectory("download-");
  const std::string second = work->createUniqueDirectory("download-");
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_TRUE(name.starts_with("download-")) << name;
    EXPECT_EQ(permissionsOf(directory_ / name), 0700u);
  }
  EXPECT_EQ(test::systemErrorOf([&] { work->createUniqueDirectory("a/b"); }), EINVAL);
  EXPECT_EQ(test::entriesOf(directory_.path()).size(), 2u);
}

TEST_P(FileModes, UniqueFilesAreNewExactAndWritable) {
  NewFile first = fileSystem_.createUniqueFile(directory_.path(), "download-", 0600);
  NewFile second = fileSystem_.createUniqueFile(directory_.path(), "download-", 0640);
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(first.path.rfind(directory_ / "download-", 0), 0u) << first.path;
  EXPECT_EQ(permissionsOf(first.path), 0600u);
  EXPECT_EQ(permissionsOf(second.path), 0640u);
  first.file->write("archive bytes");
  EXPECT_EQ(first.file->status().size, 13);
  first.file->close();
  EXPECT_EQ(test::readFile(first.path), "archive bytes");
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem_.createUniqueFile(directory_ / "missing", "x", 0600); }),
            ENOENT);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem_.createUniqueFile(directory_.path(), "a/b", 0600); }),
            EINVAL);
}

TEST_P(FileModes, SetPermissionsIsExactOnFilesDirectoriesAndFifos) {
  test::writeFile(directory_ / "file", "x", 0600);
  ASSERT_EQ(::mkdir((directory_ / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((directory_ / "fifo").c_str(), 0600), 0);
  const std::unique_ptr<Directory> work = fileSystem_.openDirectory(directory_.path());
  for (const char* name : {"file", "dir", "fifo"}) {
    // 0000 first: the item can then no longer be opened for reading by its owner.
    for (std::uint32_t mode : {0000u, 0644u, 04755u, 0600u}) {
      work->setItemPermissions(name, mode);
      EXPECT_EQ(permissionsOf(directory_ / name), mode) << name;
    }
  }
  // The open directory's own mode, through its descriptor.
  const std::unique_ptr<Directory> dir = work->openDirectory("dir");
  for (std::uint32_t mode : {0000u, 0755u, 0700u}) {
    dir->setPermissions(mode);
    EXPECT_EQ(permissionsOf(directory_ / "dir"), mode);
  }
}

TEST(FileModeLinks, SetPermissionsRefusesALinkAndLeavesItsTargetAlone) {
  TempDirectory directory;
  PosixFileSystem fileSystem;
  test::writeFile(directory / "target", "x", 0600);
  ASSERT_EQ(::mkdir((directory / "targetDir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("target", (directory / "link").c_str()), 0);
  ASSERT_EQ(::symlink("targetDir", (directory / "dirLink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (directory / "dangling").c_str()), 0);
  const std::unique_ptr<Directory> work = fileSystem.openDirectory(directory.path());

  for (const char* link : {"link", "dirLink", "dangling"})
    EXPECT_EQ(test::systemErrorOf([&] { work->setItemPermissions(link, 0777); }), ELOOP) << link;
  EXPECT_EQ(permissionsOf(directory / "target"), 0600u);
  EXPECT_EQ(permissionsOf(directory / "targetDir"), 0700u);
  EXPECT_FALSE(test::exists(directory / "nowhere"));
  EXPECT_EQ(test::systemErrorOf([&] { work->setItemPermissions("missing", 0600); }), ENOENT);
}

TEST(FileModeLinks, CreateDirectoryFailsOnExistingItemsAndUndoesPartialWork) {
  TempDirectory directory;
  PosixFileSystem fileSystem;
  test::writeFile(directory / "file", "x");
  ASSERT_EQ(::mkdir((directory / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (directory / "linkToDir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (directory / "dangling").c_str()), 0);

  struct Case {
    const char* path;
    bool withParents;
    int error;
  } cases[] = {
      {"real", false, EEXIST},
      {"file", true, EEXIST},
      {"linkToDir", true, EEXIST},
      {"dangling", true, EEXIST},
      {"dangling", false, EEXIST},
      {"missing/child", false, ENOENT},
      {"file/child", true, ENOTDIR},
      {"new/file/child", false, ENOENT},
      {"", true, ENOENT},
  };
  for (const Case& c : cases) {
    std::string path = *c.path ? directory / c.path : std::string();
    EXPECT_EQ(test::systemErrorOf([&] { fileSystem.createDirectory(path, 0700, c.withParents); }), c.error)
        << c.path;
  }
  // With parents, a directory already there is accepted as it is (mkdir -p).
  ASSERT_EQ(::chmod((directory / "real").c_str(), 0750), 0);
  fileSystem.createDirectory(directory / "real", 0700, true);
  EXPECT_EQ(permissionsOf(directory / "real"), 0750u);

  // A link to a directory in the middle is followed, as the kernel would; the new
  // directory lands in the real one and nothing is created through the dangling link.
  fileSystem.createDirectory(directory / "linkToDir/inner", 0700, true);
  EXPECT_TRUE(test::exists(directory / "real/inner"));
  EXPECT_NE(test::systemErrorOf([&] { fileSystem.createDirectory(directory / "dangling/x", 0700, true); }), 0);
  EXPECT_FALSE(test::exists(directory / "nowhere"));

  // The last component fails after two parents were created: they are removed again.
  ASSERT_EQ(::mkdir((directory / "p").c_str(), 0700), 0);
  test::writeFile(directory / "p/blocker", "x");
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.createDirectory(directory / "p/blocker/y", 0700, true); }),
            ENOTDIR);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.createDirectory(directory / "q/r/../../file", 0700, true); }),
            EEXIST);
  EXPECT_FALSE(test::exists(directory / "q"));
}

TEST(FileModeLinks, ConcurrentCreationsOfOneNewPathAllSucceed) {
  // Each round, 30 threads make the same new nested path at once; every one of them
  // finds each component made by itself or by another, never a failure.
  TempDirectory directory;
  PosixFileSystem fileSystem;
  for (int round = 0; round < 20; ++round) {
    const std::string path = directory / ("r" + std::to_string(round) + "/a/b/staging");
    std::atomic<int> waiting{30};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i)
      threads.emplace_back([&] {
        for (--waiting; waiting > 0;) std::this_thread::yield();
        if (test::systemErrorOf([&] { fileSystem.createDirectory(path, 0700, true); }) != 0)
          ++failures;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0) << "round " << round;
    EXPECT_EQ(permissionsOf(path), 0700u);
  }
}

}  // namespace
}  // namespace lw
