// Open directories: every step stays inside the directory that was opened, whatever
// happens to its path afterwards; links are refused; locks conflict as flock's do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/program_runner.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::entriesOf;
using test::exists;
using test::readFile;
using test::systemErrorOf;
using test::TempDirectory;

TEST(OpenDirectory, StepsStayInTheOpenedDirectoryWhenItsPathIsSwappedForALink) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  test::makeDirectory(temp / "work");
  test::makeDirectory(temp / "elsewhere");
  test::writeFile(temp / "incoming", "archive");
  const std::unique_ptr<Directory> work = fileSystem.openDirectory(temp / "work");

  // The path now leads through a link to another directory.
  ASSERT_EQ(::rename((temp / "work").c_str(), (temp / "moved").c_str()), 0);
  test::makeLink(temp / "elsewhere", temp / "work");

  const std::unique_ptr<Directory> inner = work->createDirectory("inner", 0700);
  inner->moveIn(temp / "incoming", "archive.zip");
  inner->setItemPermissions("archive.zip", 0600);
  inner->writeFileAtomically("receipt.json", "{}", 0600);
  work->writeFileAtomically("top.json", "{}", 0600);
  work->setPermissions(0700);
  EXPECT_EQ(work->itemStatus("inner").kind, FileKind::directory);
  EXPECT_EQ(work->openForReading("top.json")->readAll(10), "{}");

  EXPECT_TRUE(entriesOf(temp / "elsewhere").empty());
  EXPECT_EQ(readFile(temp / "moved/inner/archive.zip"), "archive");
  EXPECT_EQ(readFile(temp / "moved/inner/receipt.json"), "{}");
  EXPECT_EQ(test::permissionsOf(temp / "moved/inner/archive.zip"), 0600u);
  EXPECT_EQ(entriesOf(temp / "moved"), (std::vector<std::string>{"inner", "top.json"}));

  work->removeTree("inner");
  EXPECT_EQ(entriesOf(temp / "moved"), std::vector<std::string>{"top.json"});
}

// The descriptor path is how tools that take paths (the extractor, the bundle checks)
// are kept inside an opened directory: it names that directory for this process and
// for its children, whatever has become of the path it was opened by.
TEST(OpenDirectory, TheDescriptorPathNamesTheOpenedDirectoryForThisProcessAndItsChildren) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  test::makeDirectory(temp / "work");
  test::makeDirectory(temp / "elsewhere");
  test::writeFile(temp / "work/mine", "");
  const std::unique_ptr<Directory> work = fileSystem.openDirectory(temp / "work");
  ASSERT_EQ(::rename((temp / "work").c_str(), (temp / "moved").c_str()), 0);
  test::makeLink(temp / "elsewhere", temp / "work");

  const std::string path = work->descriptorPath();
  // Usable by the no-follow operations of the file system, too.
  EXPECT_EQ(fileSystem.listDirectory(path),
            (std::vector<DirectoryEntry>{{"mine", FileKind::regular}}));
  const test::ProgramRun child =
      test::runProgram("/bin/sh", {"-c", "echo child > \"$1/from-child\"", "sh", path});
  EXPECT_EQ(child.exitStatus, 0) << child.standardError;
  EXPECT_EQ(readFile(temp / "moved/from-child"), "child\n");
  EXPECT_TRUE(entriesOf(temp / "elsewhere").empty());
}

TEST(OpenDirectory, LinksAndOtherItemsAndPathsForNamesAreRefused) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  test::makeDirectory(temp / "real");
  test::makeLink(temp / "real", temp / "link");
  test::writeFile(temp / "file", "x");
  test::writeFile(temp / "real/file", "x");
  test::makeLink("file", temp / "real/fileLink");
  test::makeLink(".", temp / "real/dirLink");

  EXPECT_EQ(systemErrorOf([&] { fileSystem.openDirectory(temp / "link"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { fileSystem.openDirectory(temp / "link/"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { fileSystem.openDirectory(temp / "file"); }), ENOTDIR);

  const std::unique_ptr<Directory> real = fileSystem.openDirectory(temp / "real");
  EXPECT_EQ(systemErrorOf([&] { real->openDirectory("dirLink"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { real->openDirectory("file"); }), ENOTDIR);
  EXPECT_EQ(systemErrorOf([&] { real->openForReading("fileLink"); }), ELOOP);
  EXPECT_EQ(systemErrorOf([&] { real->setItemPermissions("fileLink", 0600); }), ELOOP);
  EXPECT_EQ(real->itemStatus("fileLink").kind, FileKind::symbolicLink);
  for (const char* name : {"", ".", "..", "a/b", "/file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(systemErrorOf([&] { real->itemStatus(name); }), EINVAL);
    EXPECT_EQ(systemErrorOf([&] { real->removeTree(name); }), EINVAL);
    EXPECT_EQ(systemErrorOf([&] { real->writeFileAtomically(name, "x", 0600); }), EINVAL);
  }
  EXPECT_EQ(systemErrorOf([&] { real->createDirectory("file", 0700); }), EEXIST);
  EXPECT_EQ(readFile(temp / "real/file"), "x");
}

// The steps of a replacement: copy in, swap, rename without replacing, flush. They too
// stay in the opened directory when its path is swapped for a link.
TEST(OpenDirectory, ReplacementStepsStayInTheOpenedDirectory) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  test::makeDirectory(temp / "apps");
  test::makeDirectory(temp / "apps/App.app");
  test::writeFile(temp / "apps/App.app/old", "old");
  test::makeDirectory(temp / "new.app");
  test::writeFile(temp / "new.app/new", "new", 0640);
  test::makeDirectory(temp / "elsewhere");
  const std::unique_ptr<Directory> apps = fileSystem.openDirectory(temp / "apps");
  ASSERT_EQ(::rename((temp / "apps").c_str(), (temp / "moved").c_str()), 0);
  test::makeLink(temp / "elsewhere", temp / "apps");

  EXPECT_TRUE(apps->isWritable());
  apps->copyIn(temp / "new.app", ".incoming.app");
  EXPECT_EQ(test::permissionsOf(temp / "moved/.incoming.app/new"), 0640u);
  apps->flushTree(".incoming.app");
  apps->exchangeItems(".incoming.app", "App.app");
  apps->synchronize();
  EXPECT_EQ(readFile(temp / "moved/App.app/new"), "new");
  EXPECT_EQ(systemErrorOf([&] { apps->renameWithoutReplacing(".incoming.app", "App.app"); }),
            EEXIST);
  apps->renameWithoutReplacing(".incoming.app", ".backup.app");
  EXPECT_EQ(readFile(temp / "moved/.backup.app/old"), "old");
  EXPECT_EQ(systemErrorOf([&] { apps->exchangeItems(".incoming.app", "App.app"); }), ENOENT);
  EXPECT_TRUE(entriesOf(temp / "elsewhere").empty());

  // The copy refuses a link inside the tree and leaves nothing.
  test::makeLink("new", temp / "new.app/link");
  EXPECT_EQ(systemErrorOf([&] { apps->copyIn(temp / "new.app", "copy.app"); }), ELOOP);
  EXPECT_FALSE(exists(temp / "moved/copy.app"));
  for (const char* name : {"", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(systemErrorOf([&] { apps->exchangeItems(name, "App.app"); }), EINVAL);
    EXPECT_EQ(systemErrorOf([&] { apps->renameWithoutReplacing("App.app", name); }), EINVAL);
    EXPECT_EQ(systemErrorOf([&] { apps->copyIn(temp / "new.app", name); }), EINVAL);
  }
}

TEST(OpenDirectory, LocksConflictAsFlockAndEndWithTheHandle) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  std::unique_ptr<Directory> first = fileSystem.openDirectory(temp.path());
  const std::unique_ptr<Directory> second = fileSystem.openDirectory(temp.path());

  EXPECT_TRUE(first->tryLock(LockKind::shared));
  EXPECT_TRUE(second->tryLock(LockKind::shared));
  EXPECT_FALSE(second->tryLock(LockKind::exclusive));
  first.reset();  // a lock ends with its descriptor, as it does when a run is killed
  EXPECT_TRUE(second->tryLock(LockKind::exclusive));
  first = fileSystem.openDirectory(temp.path());
  EXPECT_FALSE(first->tryLock(LockKind::shared));
  second->unlock();
  EXPECT_TRUE(first->tryLock(LockKind::exclusive));

  const std::string name = first->createUniqueDirectory("prefix-");
  EXPECT_TRUE(name.starts_with("prefix-"));
  EXPECT_EQ(name.size(), 7u + 16u);
  EXPECT_EQ(test::permissionsOf(temp / name), 0700u);
  EXPECT_EQ(first->list(), (std::vector<DirectoryEntry>{{name, FileKind::directory}}));
}

}  // namespace
}  // namespace lw
