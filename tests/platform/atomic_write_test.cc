// writeFileAtomically: the target is either the old file or the complete new one,
// and no temporary file survives.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::entriesOf;
using test::permissionsOf;
using test::readFile;
using test::TempDirectory;

class AtomicWrite : public testing::Test {
 protected:
  void SetUp() override { previousMask_ = ::umask(0777); }
  void TearDown() override { ::umask(previousMask_); }

  TempDirectory directory_;
  PosixFileSystem fileSystem_;

 private:
  mode_t previousMask_ = 0;
};

TEST_F(AtomicWrite, CreatesAndReplacesWithExactModes) {
  std::string path = directory_ / "receipt.json";
  fileSystem_.writeFileAtomically(path, "first", 0600);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(permissionsOf(path), 0600u);

  std::string large = test::repeated('z', 3 << 20);  // larger than one write may take
  fileSystem_.writeFileAtomically(path, large, 0644);
  EXPECT_EQ(readFile(path), large);
  EXPECT_EQ(permissionsOf(path), 0644u);

  fileSystem_.writeFileAtomically(path, "", 0400);
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(permissionsOf(path), 0400u);
  EXPECT_EQ(entriesOf(directory_.path()), std::vector<std::string>{"receipt.json"});
}

TEST_F(AtomicWrite, ReplacesALinkItselfAndNeverWritesThroughIt) {
  test::writeFile(directory_ / "victim", "keep me", 0600);
  ASSERT_EQ(::symlink("victim", (directory_ / "link").c_str()), 0);
  fileSystem_.writeFileAtomically(directory_ / "link", "new", 0600);
  EXPECT_EQ(readFile(directory_ / "victim"), "keep me");
  EXPECT_EQ(fileSystem_.itemStatus(directory_ / "link").kind, FileKind::regular);
  EXPECT_EQ(readFile(directory_ / "link"), "new");
}

TEST_F(AtomicWrite, AFailedWriteLeavesWhatWasThereAndNoTemporaryFile) {
  ASSERT_EQ(::mkdir((directory_ / "occupied").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((directory_ / "occupied").c_str(), 0700), 0);  // despite the umask
  test::writeFile(directory_ / "occupied/inside", "x", 0600);
  test::writeFile(directory_ / "file", "old", 0600);
  std::vector<std::string> before = entriesOf(directory_.path());

  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {directory_ / "occupied", EISDIR},      // a directory holds the name
      {directory_ / "file/", EISDIR},         // names a directory
      {directory_ / "file/below", ENOTDIR},   // the parent is a file
      {directory_ / "missing/file", ENOENT},  // the parent does not exist
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::systemErrorOf([&] { fileSystem_.writeFileAtomically(c.path, "new", 0600); }), c.error)
        << c.path;
  EXPECT_EQ(entriesOf(directory_.path()), before);
  EXPECT_EQ(readFile(directory_ / "file"), "old");
  EXPECT_EQ(entriesOf(directory_ / "occupied"), std::vector<std::string>{"inside"});

  // A directory we may not write to (not a barrier for root, so only checked without it).
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((directory_ / "occupied").c_str(), 0500), 0);
    std::string inside = directory_ / "occupied/inside";
    EXPECT_EQ(test::systemErrorOf([&] { fileSystem_.writeFileAtomically(inside, "new", 0600); }), EACCES);
    EXPECT_EQ(readFile(directory_ / "occupied/inside"), "x");
    EXPECT_EQ(entriesOf(directory_ / "occupied"), std::vector<std::string>{"inside"});
  }
}

TEST_F(AtomicWrite, AWriteThatFailsHalfwayKeepsTheOldFile) {
  std::string path = directory_ / "file";
  test::writeFile(path, "old", 0600);
  // A file-size limit makes write() fail with EFBIG once the temporary file holds 1 KiB,
  // after part of the content is already on disk.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error =
      test::systemErrorOf([&] { fileSystem_.writeFileAtomically(path, test::repeated('n', 8192), 0600); });
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entriesOf(directory_.path()), std::vector<std::string>{"file"});

  // A name at the length limit leaves no room for the temporary name beside it.
  std::string longName = test::repeated('n', 250);
  test::writeFile(directory_ / longName, "old", 0600);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem_.writeFileAtomically(directory_ / longName, "new", 0600); }),
            ENAMETOOLONG);
  EXPECT_EQ(readFile(directory_ / longName), "old");
}

}  // namespace
}  // namespace lw
