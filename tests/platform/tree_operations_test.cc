// The operations of an open directory that a whole-tree replacement is built from:
// no-replace and exchange renames, the tree copy that refuses links and special files,
// the writability test and the flushes; and the file system's no-follow listing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/child_process.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::entriesOf;
using test::exists;
using test::makeDirectory;
using test::makeLink;
using test::permissionsOf;
using test::readFile;
using test::systemErrorOf;
using test::TempDirectory;
using test::writeFile;

class TreeOperations : public testing::Test {
 protected:
  // The test's directory, opened for the steps inside it.
  Directory& work() {
    if (!work_) work_ = fileSystem.openDirectory(directory.path());
    return *work_;
  }

  TempDirectory directory;
  PosixFileSystem fileSystem;

 private:
  std::unique_ptr<Directory> work_;
};

TEST_F(TreeOperations, RenameWithoutReplacingTakesAFreeNameAndRefusesAnOccupiedOne) {
  writeFile(directory / "from", "new");
  work().renameWithoutReplacing("from", "free");
  EXPECT_EQ(readFile(directory / "free"), "new");
  EXPECT_FALSE(exists(directory / "from"));

  // Whatever stands at the target, even a link to nothing, stays; so does the source.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> occupants = {
      {"a file", [](const std::string& path) { writeFile(path, "old"); }},
      {"a directory", [](const std::string& path) { makeDirectory(path); }},
      {"a dangling link", [](const std::string& path) { makeLink("nowhere", path); }},
  };
  for (const auto& [what, make] : occupants) {
    SCOPED_TRACE(what);
    const std::string target = directory / "occupied";
    make(target);
    const std::vector<std::string> before = entriesOf(directory.path());
    EXPECT_EQ(systemErrorOf([&] { work().renameWithoutReplacing("free", "occupied"); }), EEXIST);
    EXPECT_EQ(entriesOf(directory.path()), before);
    EXPECT_EQ(readFile(directory / "free"), "new");
    fileSystem.removeTree(target);
  }
  EXPECT_EQ(systemErrorOf([&] { work().renameWithoutReplacing("missing", "other"); }), ENOENT);
}

TEST_F(TreeOperations, ExchangeSwapsAFileAndADirectory) {
  writeFile(directory / "file", "file bytes", 0640);
  makeDirectory(directory / "tree", 0750);
  writeFile(directory / "tree/inner", "inner");

  work().exchangeItems("file", "tree");
  EXPECT_EQ(readFile(directory / "tree"), "file bytes");
  EXPECT_EQ(permissionsOf(directory / "tree"), 0640u);
  EXPECT_EQ(readFile(directory / "file/inner"), "inner");
  EXPECT_EQ(permissionsOf(directory / "file"), 0750u);

  // Both sides must exist: nothing moves when one is missing.
  EXPECT_EQ(systemErrorOf([&] { work().exchangeItems("tree", "gone"); }), ENOENT);
  EXPECT_EQ(readFile(directory / "tree"), "file bytes");
  EXPECT_FALSE(exists(directory / "gone"));
}

TEST_F(TreeOperations, CopyInCopiesDirectoriesAndFilesWithTheirModes) {
  const std::string source = directory / "source";
  makeDirectory(source, 0750);
  writeFile(source + "/data", std::string(300'000, 'd'), 0640);  // more than one buffer
  writeFile(source + "/tool", "#!/bin/sh\n", 0755);
  writeFile(source + "/.hidden", "", 0600);
  makeDirectory(source + "/sub");
  makeDirectory(source + "/sub/deep");
  writeFile(source + "/sub/deep/leaf", "leaf", 0604);
  ASSERT_EQ(::chmod((source + "/sub").c_str(), 0500), 0);  // read-only, as archives can make

  work().copyIn(source, "copy");
  const std::string copy = directory / "copy";
  EXPECT_EQ(entriesOf(copy), (std::vector<std::string>{".hidden", "data", "sub", "tool"}));
  EXPECT_EQ(readFile(copy + "/data"), std::string(300'000, 'd'));
  EXPECT_EQ(readFile(copy + "/tool"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(copy + "/.hidden"), "");
  EXPECT_EQ(readFile(copy + "/sub/deep/leaf"), "leaf");
  for (const auto& [name, mode] :
       std::vector<std::pair<std::string, unsigned>>{{"", 0750},
                                                     {"/data", 0640},
                                                     {"/tool", 0755},
                                                     {"/.hidden", 0600},
                                                     {"/sub", 0500},
                                                     {"/sub/deep", 0700},
                                                     {"/sub/deep/leaf", 0604}})
    EXPECT_EQ(permissionsOf(copy + name), mode) << name;
  EXPECT_EQ(readFile(source + "/data"), std::string(300'000, 'd'));  // the source stays

  // A single file is a tree of one.
  work().copyIn(source + "/tool", "tool");
  EXPECT_EQ(readFile(directory / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(permissionsOf(directory / "tool"), 0755u);
}

TEST_F(TreeOperations, CopyInNeverReplacesOrCopiesIntoItself) {
  makeDirectory(directory / "source");
  writeFile(directory / "source/file", "new");
  writeFile(directory / "taken", "old");
  makeLink("nowhere", directory / "dangling");

  for (const char* target : {"taken", "dangling"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(systemErrorOf([&] { work().copyIn(directory / "source", target); }), EEXIST);
  }
  EXPECT_EQ(readFile(directory / "taken"), "old");
  EXPECT_EQ(test::linkTextOf(directory / "dangling"), "nowhere");

  // As rename() refuses to move a directory below itself, the copy refuses it too: into
  // the tree itself or deeper, however the target directory was reached.
  makeDirectory(directory / "source/sub");
  for (const char* target : {"source", "source/sub", "source/./sub"}) {
    SCOPED_TRACE(target);
    const std::unique_ptr<Directory> inside = fileSystem.openDirectory(directory / target);
    EXPECT_EQ(systemErrorOf([&] { inside->copyIn(directory / "source", "copy"); }), EINVAL);
  }
  EXPECT_EQ(entriesOf(directory / "source"), (std::vector<std::string>{"file", "sub"}));
  EXPECT_TRUE(entriesOf(directory / "source/sub").empty());
}

void makeSocket(const std::string& path) {
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(descriptor, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(descriptor);
}

// A tree to be trusted is copied whole or not at all: one link or special file
// anywhere in it fails the copy, and no part of the copy is left.
TEST_F(TreeOperations, CopyInRefusesALinkOrASpecialFileAnywhereAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tree)> plant;
    int error;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [](const std::string& tree) { makeLink("file", tree + "/sub/link"); },
       ELOOP},
      {"a link to a directory", [](const std::string& tree) { makeLink("..", tree + "/up"); },
       ELOOP},
      {"a dangling link", [](const std::string& tree) { makeLink("nowhere", tree + "/sub/x"); },
       ELOOP},
      {"a FIFO",
       [](const std::string& tree) { ASSERT_EQ(::mkfifo((tree + "/sub/fifo").c_str(), 0600), 0); },
       EOPNOTSUPP},
      {"a socket", [](const std::string& tree) { makeSocket(tree + "/sock"); }, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDirectory scratch;
    const std::string tree = scratch / "tree";
    makeDirectory(tree);
    writeFile(tree + "/file", "a");
    makeDirectory(tree + "/sub");
    writeFile(tree + "/sub/file", std::string(100'000, 'b'));
    c.plant(tree);
    const std::unique_ptr<Directory> target = fileSystem.openDirectory(scratch.path());
    EXPECT_EQ(systemErrorOf([&] { target->copyIn(tree, "copy"); }), c.error);
    EXPECT_EQ(entriesOf(scratch.path()), std::vector<std::string>{"tree"});
  }

  // The tree itself being a link is refused the same way.
  makeDirectory(directory / "real");
  makeLink("real", directory / "link");
  EXPECT_EQ(systemErrorOf([&] { work().copyIn(directory / "link", "copy"); }), ELOOP);
  EXPECT_FALSE(exists(directory / "copy"));
}

// While the copy runs, a directory inside the tree is swapped again and again with a
// link to a directory outside it: each copy either refuses the link or copies the real
// directory, and never carries what lies outside.
TEST_F(TreeOperations, CopyInNeverFollowsALinkSwappedIn) {
  makeDirectory(directory / "outside");
  writeFile(directory / "outside/secret", "secret");
  makeDirectory(directory / "tree");
  makeDirectory(directory / "tree/sub");
  for (int i = 0; i < 20; ++i) writeFile(directory / "tree/sub/file" + std::to_string(i), "x");
  makeLink(directory / "outside", directory / "standby");

  std::atomic<bool> stop = false;
  // The two names are in different directories, so the swap is the system call itself.
  const std::string sub = directory / "tree/sub";
  const std::string standby = directory / "standby";
  std::thread swapper([&] {
    while (!stop)
      ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, standby.c_str(), RENAME_EXCHANGE), 0);
  });
  int copied = 0;
  int refused = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string copy = directory / "copy";
    const int error = systemErrorOf([&] { work().copyIn(directory / "tree", "copy"); });
    if (error == 0) {
      ++copied;
      EXPECT_FALSE(exists(copy + "/sub/secret"));
      EXPECT_EQ(entriesOf(copy + "/sub").size(), 20u);
      fileSystem.removeTree(copy);
    } else {
      // A link met where a directory was is ELOOP; when the swap lands between the
      // entry's status and the no-follow open, the kernel's ENOTDIR stands.
      ++refused;
      EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
      EXPECT_FALSE(exists(copy));
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(copied + refused, 100);
}

TEST_F(TreeOperations, ListDirectoryGivesEveryEntryWithItsOwnKindAndRefusesALink) {
  makeDirectory(directory / "list");
  writeFile(directory / "list/.hidden", "");
  makeDirectory(directory / "list/sub");
  makeLink("sub", directory / "list/link");
  ASSERT_EQ(::mkfifo((directory / "list/fifo").c_str(), 0600), 0);

  std::vector<DirectoryEntry> entries = fileSystem.listDirectory(directory / "list");
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(entries, (std::vector<DirectoryEntry>{{".hidden", FileKind::regular},
                                                  {"fifo", FileKind::other},
                                                  {"link", FileKind::symbolicLink},
                                                  {"sub", FileKind::directory}}));
  EXPECT_TRUE(fileSystem.listDirectory(directory / "list/sub/").empty());

  makeLink("list", directory / "listLink");
  // A trailing "/" would make the kernel follow the link; it is refused all the same.
  for (const char* name : {"listLink", "listLink/"})
    EXPECT_EQ(systemErrorOf([&] { fileSystem.listDirectory(directory / name); }), ELOOP) << name;
  EXPECT_EQ(systemErrorOf([&] { fileSystem.listDirectory(directory / "list/.hidden"); }), ENOTDIR);
  EXPECT_EQ(systemErrorOf([&] { fileSystem.listDirectory(directory / "missing"); }), ENOENT);
}

TEST_F(TreeOperations, TheFlushesReachTheOpenedDirectoryAndNeverFollowALink) {
  makeDirectory(directory / "dir");
  writeFile(directory / "dir/file", "x");
  writeFile(directory / "file", "x");
  makeLink("dir", directory / "link");
  work().openDirectory("dir")->synchronize();
  work().synchronize();
  work().flushTree("dir");
  work().flushTree("file");
  EXPECT_EQ(systemErrorOf([&] { work().flushTree("link"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { work().flushTree("missing"); }), ENOENT);
  EXPECT_EQ(systemErrorOf([&] { work().flushTree("a/b"); }), EINVAL);
}

// Runs check in a child that has dropped to an unprivileged user when the tests run as
// root (who may write anywhere); the child's exit status carries check's result.
bool asUnprivilegedUser(const std::function<bool()>& check) {
  const test::ChildOutcome outcome = test::runInChild([&] {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    if (!check()) ::_exit(1);
  });
  EXPECT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 1) << "child exit " << outcome.exitCode;
  return outcome.succeeded();
}

TEST_F(TreeOperations, IsWritableAnswersForTheEffectiveUser) {
  makeDirectory(directory / "open", 0777);
  makeDirectory(directory / "closed", 0555);
  const std::unique_ptr<Directory> open = work().openDirectory("open");
  const std::unique_ptr<Directory> closed = work().openDirectory("closed");
  EXPECT_TRUE(work().isWritable());
  // The child asks through the descriptors it inherits: no path is looked up again.
  EXPECT_TRUE(asUnprivilegedUser([&] { return open->isWritable(); }));
  EXPECT_FALSE(asUnprivilegedUser([&] { return closed->isWritable(); }));
}

}  // namespace
}  // namespace lw
