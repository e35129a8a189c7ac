// removeTree and Directory::moveIn: whole trees handled without ever following a link out.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::entriesOf;
using test::exists;
using test::linkTextOf;
using test::makeDirectory;
using test::makeLink;
using test::permissionsOf;
using test::readFile;
using test::TempDirectory;

// tree/ with a file, a nested read-only directory, a FIFO, and links that point
// outside it (to a file and to a directory) and one that dangles.
void buildTree(const std::string& root, const std::string& outside) {
  makeDirectory(root, 0750);
  test::writeFile(root + "/top", "top", 0640);
  makeDirectory(root + "/sub");
  test::writeFile(root + "/sub/inner", "inner", 0604);
  makeDirectory(root + "/sub/deep");
  test::writeFile(root + "/sub/deep/leaf", "leaf", 0600);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  makeLink(outside + "/victim", root + "/fileLink");
  makeLink(outside, root + "/dirLink");
  makeLink("../nowhere", root + "/sub/dangling");
  ASSERT_EQ(::chmod((root + "/sub").c_str(), 0500), 0);  // read-only, as archives can make
}

TEST(RemoveTree, RemovesEverythingInsideAndNothingALinkPointsTo) {
  TempDirectory directory;
  std::string outside = directory / "outside";
  makeDirectory(outside);
  test::writeFile(outside + "/victim", "keep me");
  buildTree(directory / "tree", outside);
  PosixFileSystem fileSystem;

  fileSystem.removeTree(directory / "tree");
  EXPECT_FALSE(exists(directory / "tree"));
  EXPECT_EQ(readFile(outside + "/victim"), "keep me");
  EXPECT_EQ(permissionsOf(outside), 0700u);
}

TEST(RemoveTree, RemovesSingleItemsAndAcceptsMissingPaths) {
  TempDirectory directory;
  std::string outside = directory / "outside";
  makeDirectory(outside);
  test::writeFile(outside + "/victim", "keep me");
  makeLink(outside, directory / "dirLink");
  test::writeFile(directory / "file", "x");
  makeDirectory(directory / "locked", 0000);
  PosixFileSystem fileSystem;

  // A link to a directory, even named with a trailing "/", is removed as a link.
  fileSystem.removeTree(directory / "dirLink/");
  EXPECT_FALSE(exists(directory / "dirLink"));
  EXPECT_EQ(readFile(outside + "/victim"), "keep me");
  fileSystem.removeTree(directory / "file");
  fileSystem.removeTree(directory / "locked");
  for (const char* name : {"file", "locked"}) EXPECT_FALSE(exists(directory / name)) << name;

  fileSystem.removeTree(directory / "missing");
  fileSystem.removeTree(directory / "missing/below");
  test::writeFile(directory / "plain", "x");
  fileSystem.removeTree(directory / "plain/below");
  EXPECT_TRUE(exists(directory / "plain"));
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.removeTree(""); }), ENOENT);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.removeTree("/"); }), EINVAL);
}

TEST(MoveIn, RenamesWithinAFileSystemAsRenameDoes) {
  TempDirectory directory;
  test::writeFile(directory / "from", "new", 0640);
  test::writeFile(directory / "to", "old");
  makeDirectory(directory / "full");
  test::writeFile(directory / "full/x", "x");
  PosixFileSystem fileSystem;
  const std::unique_ptr<Directory> target = fileSystem.openDirectory(directory.path());

  target->moveIn(directory / "from", "to");
  EXPECT_EQ(readFile(directory / "to"), "new");
  EXPECT_EQ(permissionsOf(directory / "to"), 0640u);
  EXPECT_FALSE(exists(directory / "from"));
  EXPECT_EQ(test::systemErrorOf([&] { target->moveIn(directory / "missing", "y"); }), ENOENT);
  EXPECT_EQ(test::systemErrorOf([&] { target->moveIn(directory / "to", "full"); }), EISDIR);
}

// A second directory on another file system, or no value when /dev/shm is not one.
class CrossDeviceMove : public testing::Test {
 protected:
  void SetUp() override {
    struct stat here {
    }, there{};
    if (::stat("/dev/shm", &there) != 0 || ::stat(local_.path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev || ::access("/dev/shm", W_OK) != 0)
      GTEST_SKIP() << "/dev/shm is not a separate writable file system";
    std::string pattern = "/dev/shm/lw-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    remote_ = pattern;
  }
  void TearDown() override {
    if (!remote_.empty()) fileSystem_.removeTree(remote_);
  }

  // The other file system's directory, opened for the moves into it.
  std::unique_ptr<Directory> remote() { return fileSystem_.openDirectory(remote_); }

  TempDirectory local_;
  std::string remote_;
  PosixFileSystem fileSystem_;
};

TEST_F(CrossDeviceMove, CopiesATreeFaithfullyThenRemovesTheSource) {
  std::string outside = local_ / "outside";
  makeDirectory(outside);
  test::writeFile(outside + "/victim", "keep me");
  std::string source = local_ / "tree";
  buildTree(source, outside);
  ASSERT_EQ(::unlink((source + "/fifo").c_str()), 0);  // FIFOs are not copied; see below
  std::string target = remote_ + "/moved";

  remote()->moveIn(source, "moved");
  EXPECT_FALSE(exists(source));
  EXPECT_EQ(permissionsOf(target), 0750u);
  EXPECT_EQ(permissionsOf(target + "/sub"), 0500u);
  EXPECT_EQ(readFile(target + "/top"), "top");
  EXPECT_EQ(permissionsOf(target + "/top"), 0640u);
  EXPECT_EQ(readFile(target + "/sub/inner"), "inner");
  EXPECT_EQ(permissionsOf(target + "/sub/inner"), 0604u);
  EXPECT_EQ(readFile(target + "/sub/deep/leaf"), "leaf");
  // Links are recreated with their text, not replaced by what they point to.
  EXPECT_EQ(linkTextOf(target + "/fileLink"), outside + "/victim");
  EXPECT_EQ(linkTextOf(target + "/dirLink"), outside);
  EXPECT_EQ(linkTextOf(target + "/sub/dangling"), "../nowhere");
  EXPECT_EQ(readFile(outside + "/victim"), "keep me");
}

TEST_F(CrossDeviceMove, MovesAFileOverAnExistingOneAndALinkAsALink) {
  test::writeFile(local_ / "file", "new", 0604);
  test::writeFile(remote_ + "/file", "old");
  remote()->moveIn(local_ / "file", "file");
  EXPECT_EQ(readFile(remote_ + "/file"), "new");
  EXPECT_EQ(permissionsOf(remote_ + "/file"), 0604u);
  EXPECT_FALSE(exists(local_ / "file"));

  makeLink("/etc/hostname", local_ / "link");
  remote()->moveIn(local_ / "link", "link");
  EXPECT_EQ(linkTextOf(remote_ + "/link"), "/etc/hostname");
  EXPECT_FALSE(exists(local_ / "link"));
}

TEST_F(CrossDeviceMove, AFailedCopyLeavesSourceAndTargetAsTheyWere) {
  std::string source = local_ / "tree";
  makeDirectory(source);
  test::writeFile(source + "/a", "a");
  ASSERT_EQ(::mkfifo((source + "/fifo").c_str(), 0600), 0);  // cannot be copied
  test::writeFile(remote_ + "/file", "old");

  EXPECT_EQ(test::systemErrorOf([&] { remote()->moveIn(source, "tree"); }), EOPNOTSUPP);
  // A directory cannot replace a file: the copy succeeds but its rename fails.
  ASSERT_EQ(::unlink((source + "/fifo").c_str()), 0);
  EXPECT_EQ(test::systemErrorOf([&] { remote()->moveIn(source, "file"); }), ENOTDIR);

  EXPECT_EQ(readFile(source + "/a"), "a");
  EXPECT_EQ(readFile(remote_ + "/file"), "old");
  // No partial copy or temporary name is left in the target directory.
  EXPECT_FALSE(exists(remote_ + "/tree"));
  EXPECT_EQ(entriesOf(remote_), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace lw
