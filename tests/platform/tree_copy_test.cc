// The copy of a tree to be trusted: which strategy it takes, that each one gives the
// same tree with the same modes, and that a strategy refused halfway leaves no trace;
// and the flush of exactly one tree.

#include "platform/linux/tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/linux/descriptors.h"
#include "platform/posix/file_system.h"
#include "support/child_process.h"
#include "support/isolation.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using posix::TreeCopyStrategy;
using test::entriesOf;
using test::exists;
using test::makeDirectory;
using test::makeLink;
using test::permissionsOf;
using test::readFile;
using test::systemErrorOf;
using test::TempDirectory;
using test::writeFile;

struct stat statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A small application-like tree: nested directories with their own modes (one
// read-only), files of several sizes and modes, one larger than a copy buffer.
const std::vector<std::pair<std::string, unsigned>> treeItems = {
    {"", 0750},           {"/PkgInfo", 0644},        {"/Contents", 0755},
    {"/Contents/Info.plist", 0644},  {"/Contents/MacOS", 0500},
    {"/Contents/MacOS/App", 0755},   {"/Contents/big", 0600}, {"/Contents/empty", 0640},
};

void makeTree(const std::string& root) {
  makeDirectory(root, 0700);
  makeDirectory(root + "/Contents", 0755);
  makeDirectory(root + "/Contents/MacOS", 0700);
  writeFile(root + "/Contents/Info.plist", "<plist/>", 0644);
  writeFile(root + "/PkgInfo", "APPL????", 0644);
  writeFile(root + "/Contents/MacOS/App", "#!/bin/sh\n", 0755);
  writeFile(root + "/Contents/big", std::string(300'000, 'b'), 0600);
  writeFile(root + "/Contents/empty", "", 0640);
  ASSERT_EQ(::chmod((root + "/Contents/MacOS").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
}

const std::vector<std::string> treeFiles = {"/PkgInfo", "/Contents/Info.plist",
                                            "/Contents/MacOS/App", "/Contents/big",
                                            "/Contents/empty"};

// The copy holds the source's bytes and modes, in directories of its own; files share
// the source's inodes exactly when `linked`.
void expectCopyOf(const std::string& source, const std::string& copy, bool linked) {
  for (const auto& [item, mode] : treeItems) EXPECT_EQ(permissionsOf(copy + item), mode) << item;
  EXPECT_NE(statusOf(copy).st_ino, statusOf(source).st_ino);
  EXPECT_NE(statusOf(copy + "/Contents").st_ino, statusOf(source + "/Contents").st_ino);
  for (const std::string& file : treeFiles) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFile(copy + file), readFile(source + file));
    EXPECT_EQ(statusOf(copy + file).st_ino == statusOf(source + file).st_ino, linked);
    EXPECT_EQ(statusOf(source + file).st_nlink, linked ? 2u : 1u);
  }
}

TreeCopyStrategy copyAt(const std::string& source, const std::string& targetParent,
                        const std::string& name,
                        TreeCopyStrategy first = TreeCopyStrategy::hardLinks) {
  const posix::ParentAndName from = posix::splitParent(source);
  const posix::UniqueDescriptor sourceDirectory = posix::openDirectory(from.directory);
  const posix::UniqueDescriptor targetDirectory = posix::openDirectory(targetParent);
  return posix::copyTreeForTrustAt(sourceDirectory.get(), from.name, targetDirectory.get(), name,
                                   first);
}

TEST(TreeCopy, LinksEveryFileOfAnEligibleTreeOnOneFileSystem) {
  TempDirectory temp;
  makeTree(temp / "source");
  EXPECT_EQ(copyAt(temp / "source", temp.path(), "copy"), TreeCopyStrategy::hardLinks);
  expectCopyOf(temp / "source", temp / "copy", true);

  // Removing the copy leaves the source as it was, one link per file: a retry links again.
  PosixFileSystem().removeTree(temp / "copy");
  for (const std::string& file : treeFiles) EXPECT_EQ(statusOf(temp / "source" + file).st_nlink, 1u);
  EXPECT_EQ(copyAt(temp / "source", temp.path(), "again"), TreeCopyStrategy::hardLinks);
}

// The links into a directory its owner may not write (Contents/MacOS is 0500) are made
// before it gets that mode: the tree is still linked, as a user who is not root.
TEST(TreeCopy, ADirectoryItsOwnerCannotWriteIsLinkedIntoBeforeItGetsItsMode) {
  TempDirectory temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  makeTree(temp / "source");
  makeDirectory(temp / "out", 0700);
  test::giveToUnprivilegedUser(temp / "source");
  test::giveToUnprivilegedUser(temp / "out");
  EXPECT_TRUE(test::runAsUnprivilegedUser([&] {
                if (copyAt(temp / "source", temp / "out", "copy") != TreeCopyStrategy::hardLinks)
                  throw "not linked";
              }).succeeded());
  expectCopyOf(temp / "source", temp / "out/copy", true);
}

// Under a descriptor limit that leaves room for a few only, the copy and its flush take
// fewer workers, down to none, instead of running out: a tree of many directories is
// still linked whole and flushed.
TEST(TreeCopy, ALowDescriptorLimitMeansFewerWorkersNotAFailure) {
  TempDirectory temp;
  makeDirectory(temp / "source");
  for (int group = 0; group < 30; ++group) {
    const std::string directory = temp / ("source/group" + std::to_string(group));
    makeDirectory(directory);
    for (int file = 0; file < 4; ++file)
      writeFile(directory + "/file" + std::to_string(file), std::to_string(group * 10 + file));
  }
  for (const std::size_t room : {std::size_t{12}, std::size_t{24}, std::size_t{40}}) {
    SCOPED_TRACE(room);
    const std::string name = "copy" + std::to_string(room);
    const test::ChildOutcome outcome = test::runInChild([&] {
      const posix::UniqueDescriptor parent = posix::openDirectory(temp.path());
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
      limit.rlim_cur = limit.rlim_cur - posix::freeDescriptors() + room;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
      try {
        const posix::ParentAndName from = posix::splitParent(temp / "source");
        const posix::UniqueDescriptor source = posix::openDirectory(from.directory);
        if (posix::copyTreeForTrustAt(source.get(), from.name, parent.get(), name) !=
            TreeCopyStrategy::hardLinks)
          ::_exit(101);
        posix::flushTreeAt(parent.get(), name);
      } catch (const std::system_error& error) {
        ::_exit(error.code().value());
      }
      ::_exit(0);
    });
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(readFile(temp / (name + "/group29/file3")), "293");
    PosixFileSystem().removeTree(temp / name);  // one link per file again for the next
  }
}

// One file that may not share its inode, wherever it stands in the walk, makes the whole
// tree a copy of new inodes, and no link made before it is left behind.
TEST(TreeCopy, OneFileThatMayNotShareItsInodeMakesTheWholeTreeACopy) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tree, const std::string& temp)> spoil;
    bool needsRoot = false;  // to give a file away
  };
  std::vector<posix::UniqueDescriptor> held;
  const std::vector<Case> cases = {
      {"a second link elsewhere",
       [](const std::string& tree, const std::string& temp) {
         ASSERT_EQ(::link((tree + "/Contents/big").c_str(), (temp + "/other-name").c_str()), 0);
       }},
      {"writable by the group",
       [](const std::string& tree, const std::string&) {
         ASSERT_EQ(::chmod((tree + "/Contents/Info.plist").c_str(), 0664), 0);
       }},
      {"writable by others",
       [](const std::string& tree, const std::string&) {
         ASSERT_EQ(::chmod((tree + "/Contents/empty").c_str(), 0646), 0);
       }},
      {"held open for writing",
       [&held](const std::string& tree, const std::string&) {
         held.emplace_back(::open((tree + "/Contents/big").c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(held.back().valid());
       }},
      {"owned by another user",
       [](const std::string& tree, const std::string&) {
         ASSERT_EQ(::lchown((tree + "/Contents/MacOS/App").c_str(), test::unprivilegedUserId,
                            test::unprivilegedUserId),
                   0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDirectory temp;
    makeTree(temp / "source");
    c.spoil(temp / "source", temp.path());
    const nlink_t bigLinks = statusOf(temp / "source/Contents/big").st_nlink;

    EXPECT_EQ(copyAt(temp / "source", temp.path(), "copy"), TreeCopyStrategy::copies);
    for (const auto& [item, mode] : treeItems) {
      if (item != "/Contents/Info.plist" && item != "/Contents/empty") {
        EXPECT_EQ(permissionsOf(temp / "copy" + item), mode) << item;
      }
    }
    for (const std::string& file : treeFiles) {
      EXPECT_EQ(readFile(temp / "copy" + file), readFile(temp / "source" + file)) << file;
      EXPECT_NE(statusOf(temp / "copy" + file).st_ino, statusOf(temp / "source" + file).st_ino)
          << file;
    }
    EXPECT_EQ(statusOf(temp / "source/Contents/big").st_nlink, bigLinks);
    held.clear();
  }
}

// Links cannot cross file systems: onto a tmpfs the tree is a true copy, with the same
// modes, and a copy that fills that file system up leaves nothing of itself there.
TEST(TreeCopy, AcrossFileSystemsTheTreeIsCopiedAndAFullDiskLeavesNothing) {
  TempDirectory temp;
  makeTree(temp / "source");
  makeDirectory(temp / "volume");
  test::mountPrivateTmpfs(temp / "volume", 1 << 20);
  EXPECT_EQ(copyAt(temp / "source", temp / "volume", "copy"), TreeCopyStrategy::copies);
  expectCopyOf(temp / "source", temp / "volume/copy", false);
  PosixFileSystem().removeTree(temp / "volume/copy");

  // 40 files of 64 KiB into 1 MiB: some worker runs out of space.
  makeDirectory(temp / "large");
  for (int i = 0; i < 40; ++i)
    writeFile(temp / "large/file" + std::to_string(i), std::string(64 * 1024, 'x'), 0644);
  EXPECT_EQ(systemErrorOf([&] { copyAt(temp / "large", temp / "volume", "copy"); }), ENOSPC);
  EXPECT_TRUE(entriesOf(temp / "volume").empty());
  test::unmountPrivateTmpfs(temp / "volume");
}

// Where the file system shares extents (btrfs here, on a loop device in a private mount
// namespace), a tree that may not be linked is cloned: new inodes, the same bytes.
// Needs root and mkfs.btrfs; skipped without them.
TEST(TreeCopy, WhereExtentsCanBeSharedATreeThatMayNotBeLinkedIsCloned) {
  if (::geteuid() != 0 || std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and mkfs.btrfs";
  TempDirectory temp;
  const std::string image = temp / "image";
  const std::string volume = temp / "volume";
  makeDirectory(volume);
  writeFile(image, "");
  ASSERT_EQ(::truncate(image.c_str(), 128 << 20), 0);
  ASSERT_EQ(std::system(("mkfs.btrfs -q " + image + " >/dev/null 2>&1").c_str()), 0);
  test::enterPrivateMountNamespace();
  ASSERT_EQ(std::system(("mount -o loop " + image + " " + volume).c_str()), 0);

  makeTree(volume + "/source");
  ASSERT_EQ(::link((volume + "/source/Contents/big").c_str(), (volume + "/held").c_str()), 0);
  EXPECT_EQ(copyAt(volume + "/source", volume, "copy"), TreeCopyStrategy::clones);
  for (const auto& [item, mode] : treeItems) EXPECT_EQ(permissionsOf(volume + "/copy" + item), mode);
  for (const std::string& file : treeFiles) {
    EXPECT_EQ(readFile(volume + "/copy" + file), readFile(volume + "/source" + file)) << file;
    EXPECT_NE(statusOf(volume + "/copy" + file).st_ino, statusOf(volume + "/source" + file).st_ino);
  }
  EXPECT_EQ(std::system(("umount " + volume).c_str()), 0);
}

// Every strategy refuses what the tree must not hold and leaves nothing; one that
// cannot be used here (clones on a file system without shared extents) gives way to
// the next.
TEST(TreeCopy, EveryStrategyRefusesLinksAndSpecialFilesAndLeavesNothing) {
  for (TreeCopyStrategy first :
       {TreeCopyStrategy::hardLinks, TreeCopyStrategy::clones, TreeCopyStrategy::copies}) {
    SCOPED_TRACE(static_cast<int>(first));
    TempDirectory temp;
    makeTree(temp / "source");
    const TreeCopyStrategy used = copyAt(temp / "source", temp.path(), "copy", first);
    EXPECT_GE(static_cast<int>(used), static_cast<int>(first));
    expectCopyOf(temp / "source", temp / "copy", used == TreeCopyStrategy::hardLinks);
    PosixFileSystem().removeTree(temp / "copy");

    // Planted late in the walk, after files have been linked or handed to the workers.
    for (int i = 0; i < 30; ++i)
      writeFile(temp / "source/Contents/z" + std::to_string(i), std::string(70'000, 'z'), 0644);
    makeLink("Info.plist", temp / "source/Contents/zz-link");
    EXPECT_EQ(systemErrorOf([&] { copyAt(temp / "source", temp.path(), "copy", first); }), ELOOP);
    ASSERT_EQ(::unlink((temp / "source/Contents/zz-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((temp / "source/Contents/zz-fifo").c_str(), 0600), 0);
    EXPECT_EQ(systemErrorOf([&] { copyAt(temp / "source", temp.path(), "copy", first); }),
              EOPNOTSUPP);
    EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{"source"});
    EXPECT_EQ(statusOf(temp / "source/Contents/big").st_nlink, 1u);

    // Into itself, and onto an existing name, nothing is made at all.
    EXPECT_EQ(systemErrorOf([&] { copyAt(temp / "source", temp / "source/Contents", "x", first); }),
              EINVAL);
    writeFile(temp / "taken", "old");
    EXPECT_EQ(systemErrorOf([&] { copyAt(temp / "source", temp.path(), "taken", first); }), EEXIST);
    EXPECT_EQ(readFile(temp / "taken"), "old");
  }
}

TEST(TreeCopy, AFileAloneIsATreeOfOne) {
  TempDirectory temp;
  writeFile(temp / "tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(copyAt(temp / "tool", temp.path(), "linked"), TreeCopyStrategy::hardLinks);
  EXPECT_EQ(statusOf(temp / "linked").st_ino, statusOf(temp / "tool").st_ino);
  EXPECT_EQ(copyAt(temp / "tool", temp.path(), "copied", TreeCopyStrategy::copies),
            TreeCopyStrategy::copies);
  EXPECT_EQ(readFile(temp / "copied"), "#!/bin/sh\n");
  EXPECT_EQ(permissionsOf(temp / "copied"), 0755u);
}

TEST(FlushTree, FlushesATreeWithoutOpeningLinksOrSpecialFiles) {
  TempDirectory temp;
  makeTree(temp / "tree");
  makeLink("/nowhere", temp / "tree/Contents/link");
  // Opening a FIFO for reading would wait for a writer: it must not be opened at all.
  ASSERT_EQ(::mkfifo((temp / "tree/Contents/fifo").c_str(), 0600), 0);
  const std::unique_ptr<Directory> directory = PosixFileSystem().openDirectory(temp.path());
  directory->flushTree("tree");

  writeFile(temp / "file", "x");
  directory->flushTree("file");
  makeLink("tree", temp / "treeLink");
  EXPECT_EQ(systemErrorOf([&] { directory->flushTree("treeLink"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { directory->flushTree("missing"); }), ENOENT);
  EXPECT_EQ(systemErrorOf([&] { directory->flushTree("tree/Contents"); }), EINVAL);
  // A directory whose content may not be read fails rather than being skipped.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((temp / "tree/Contents").c_str(), 0), 0);
    EXPECT_EQ(systemErrorOf([&] { directory->flushTree("tree"); }), EACCES);
    ASSERT_EQ(::chmod((temp / "tree/Contents").c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace lw
