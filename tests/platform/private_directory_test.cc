// A private directory for one piece of work: made new, exactly 0700, inside an opened
// parent, and gone again unless the work was committed, however the scope ends.

#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/file_system.h"
#include "support/fault_injecting_file_system.h"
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

class PrivateDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    makeDirectory(temp / "outside");
    writeFile(temp / "outside/kept", "kept");
    makeDirectory(temp / "parent");
    parent = fileSystem.openDirectory(temp / "parent");
  }

  // Work as the callers leave it: files, a link out of it, a directory closed to all.
  static void fill(Directory& work, const std::string& outside) {
    work.writeFileAtomically("record.json", "{}", privateFileMode);
    work.createDirectory("closed", 0700)->writeFileAtomically("inner", "x", privateFileMode);
    work.setItemPermissions("closed", 0000);
    const std::string link = work.descriptorPath() + "/out";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  }

  TempDirectory temp;
  PosixFileSystem fileSystem;
  std::unique_ptr<Directory> parent;
};

TEST_F(PrivateDirectoryTest, RemovedWithItsContentsUnlessCommitted) {
  struct Row {
    const char* what;
    bool commit;
    bool throws;
    bool stays;
  };
  const Row rows[] = {
      {"the scope ends early", false, false, false},
      {"the work throws", false, true, false},
      {"the work is committed", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = std::string("work-") + (row.commit ? "c" : "") + (row.throws ? "t" : "");
    try {
      PrivateDirectory work(*parent, name);
      EXPECT_EQ(work.name(), name);
      EXPECT_EQ(permissionsOf(temp / "parent/" + name), 0700u);
      fill(*work, temp / "outside");
      if (row.throws) throw std::runtime_error("the work failed");
      if (row.commit) work.commit();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(exists(temp / "parent/" + name), row.stays);
    EXPECT_EQ(readFile(temp / "outside/kept"), "kept");
  }
  EXPECT_EQ(entriesOf(temp / "parent"), std::vector<std::string>{"work-c"});
  EXPECT_EQ(readFile(temp / "parent/work-c/record.json"), "{}");
}

TEST_F(PrivateDirectoryTest, NeverTakesOrRemovesWhatIsAlreadyThere) {
  makeDirectory(temp / "parent/directory", 0755);
  writeFile(temp / "parent/directory/other", "other's");
  writeFile(temp / "parent/file", "file");
  makeLink(temp / "outside", temp / "parent/link");
  makeLink("nowhere", temp / "parent/dangling");
  const std::vector<std::string> before = entriesOf(temp / "parent");

  for (const char* name : {"directory", "file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(systemErrorOf([&] { PrivateDirectory work(*parent, name); }), EEXIST);
  }
  EXPECT_EQ(entriesOf(temp / "parent"), before);
  EXPECT_EQ(readFile(temp / "parent/directory/other"), "other's");
  EXPECT_EQ(permissionsOf(temp / "parent/directory"), 0755u);
  EXPECT_EQ(readFile(temp / "outside/kept"), "kept");
}

TEST_F(PrivateDirectoryTest, OnlyTheLastOwnerOfAMovedDirectoryRemovesIt) {
  std::optional<PrivateDirectory> first(std::in_place, *parent, "moved");
  std::optional<PrivateDirectory> second(std::in_place, std::move(*first));
  first.reset();
  EXPECT_TRUE(exists(temp / "parent/moved"));
  (*second)->writeFileAtomically("inner", "x", privateFileMode);
  EXPECT_EQ(readFile(temp / "parent/moved/inner"), "x");
  second.reset();
  EXPECT_FALSE(exists(temp / "parent/moved"));
}

// A lock taken on the work lasts until the removal is done, so that no clean-up of
// abandoned work can take the directory for its own halfway through.
TEST_F(PrivateDirectoryTest, TheRemovalRunsWhileTheDirectoryIsStillHeld) {
  class WatchingParent final : public ForwardingDirectory {
   public:
    using ForwardingDirectory::ForwardingDirectory;
    std::optional<bool> heldDuringRemoval;
    void removeTree(const std::string& name) override {
      heldDuringRemoval = !target_->openDirectory(name)->tryLock(LockKind::exclusive);
      target_->removeTree(name);
    }
  } watching(fileSystem.openDirectory(temp / "parent"));
  {
    PrivateDirectory work(watching, "locked");
    ASSERT_TRUE(work->tryLock(LockKind::exclusive));
  }
  EXPECT_EQ(watching.heldDuringRemoval, true);
  EXPECT_FALSE(exists(temp / "parent/locked"));
}

// The failure that ended the work may defeat the first removal too (a tree that ran
// the process out of descriptors); a second, leaner one follows, and a removal that
// fails for good is silent: the work's own failure is what the caller reports.
TEST_F(PrivateDirectoryTest, AFailedRemovalIsTriedAgainAndNeverThrows) {
  test::FaultInjectingFileSystem faults{fileSystem};
  const std::unique_ptr<Directory> faultyParent = faults.openDirectory(temp / "parent");

  faults.failCall(test::FileOperation::removeTree, 1, EMFILE);
  {
    PrivateDirectory work(*faultyParent, "retried");
    fill(*work, temp / "outside");
  }
  EXPECT_FALSE(exists(temp / "parent/retried"));
  EXPECT_GT(faults.calls(test::FileOperation::removeTree), 1);

  faults.clear();
  faults.failCall(test::FileOperation::removeTree, 0, EACCES);
  {
    PrivateDirectory work(*faultyParent, "kept");
    work->writeFileAtomically("record.json", "{}", privateFileMode);
  }
  EXPECT_TRUE(exists(temp / "parent/kept/record.json"));
  EXPECT_EQ(readFile(temp / "outside/kept"), "kept");
}

}  // namespace
}  // namespace lw
