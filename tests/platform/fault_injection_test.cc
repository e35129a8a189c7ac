// The test seams other tests stand on: the fault-injecting file system fails exactly
// the call it is told to and nothing else, kills at the step it is told to, and the
// recording lists the mutating calls in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/child_process.h"
#include "support/fault_injecting_file_system.h"
#include "support/raised_case.h"
#include "support/recording_file_system.h"
#include "support/temp_directory.h"

namespace lw::test {
namespace {

class FaultInjection : public testing::Test {
 protected:
  TempDirectory directory;
  PosixFileSystem posix;
  FaultInjectingFileSystem faults{posix};
};

TEST_F(FaultInjection, FailsExactlyTheChosenCallAndCountsEveryCall) {
  for (const char* name : {"a", "b", "c"}) writeFile(directory / name, name);
  faults.failCall(FileOperation::moveItem, 2, EXDEV);
  const std::unique_ptr<Directory> work = faults.openDirectory(directory.path());

  work->moveIn(directory / "a", "a2");
  EXPECT_EQ(systemErrorOf([&] { work->moveIn(directory / "b", "b2"); }), EXDEV);
  work->moveIn(directory / "c", "c2");

  EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"a2", "b", "c2"}));
  EXPECT_EQ(faults.calls(FileOperation::moveItem), 3);
  EXPECT_EQ(faults.faultsRaised(), 1);
  EXPECT_EQ(faults.mutatingSteps(), 3);
  // Only steps that change the disk count as steps.
  faults.itemStatus(directory / "a2");
  faults.listDirectory(directory.path());
  EXPECT_EQ(faults.mutatingSteps(), 3);
  EXPECT_EQ(faults.calls(FileOperation::itemStatus), 1);
}

TEST_F(FaultInjection, PathFaultsMatchEitherPathOfACall) {
  makeDirectory(directory / "tree");
  const std::string chosen = directory / "chosen";
  faults.failPath(FileOperation::copyTree, chosen, ENOSPC);
  faults.inject({.operation = FileOperation::exchangeItems, .call = 0, .pathEnding = "/tree"});
  const std::unique_ptr<Directory> work = faults.openDirectory(directory.path());

  EXPECT_EQ(systemErrorOf([&] { work->copyIn(directory / "tree", "chosen"); }), ENOSPC);
  EXPECT_EQ(systemErrorOf([&] { work->copyIn(directory / "tree", "chosen"); }), ENOSPC);
  work->copyIn(directory / "tree", "other");
  EXPECT_EQ(systemErrorOf([&] { work->exchangeItems("other", "tree"); }), EIO);
  EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"other", "tree"}));

  faults.clear();
  work->copyIn(directory / "tree", "chosen");
  EXPECT_TRUE(exists(chosen));
}

// A disk that fills up in the middle of a write leaves part of it written.
TEST_F(FaultInjection, FilesFailAReadOrAWriteHalfway) {
  NewFile created = faults.createUniqueFile(directory.path(), "download-", 0600);
  faults.failCall(FileOperation::write, 2, ENOSPC);
  created.file->write("aaaa");
  EXPECT_EQ(systemErrorOf([&] { created.file->write("bbbb"); }), ENOSPC);
  created.file->write("cc");
  created.file->close();
  EXPECT_EQ(readFile(created.path), "aaaabbcc");

  faults.inject({.operation = FileOperation::read, .error = EIO, .call = 2, .path = created.path});
  std::unique_ptr<ReadableFile> file = faults.openForReading(created.path, FollowLinks::no);
  std::byte buffer[3];
  EXPECT_EQ(file->read(buffer), 3u);
  EXPECT_EQ(systemErrorOf([&] { file->read(buffer); }), EIO);
  EXPECT_EQ(file->read(buffer), 3u);
  EXPECT_EQ(faults.calls(FileOperation::read), 3);
}

// The pattern of a crash test: count a run's steps, then kill a child at each one and
// look at what it left.
TEST_F(FaultInjection, KillsAChildJustBeforeTheChosenStep) {
  const std::string work = directory / "work";
  const auto run = [&](FileSystem& fileSystem) {
    fileSystem.createDirectory(work, 0700, false);
    fileSystem.writeFileAtomically(work + "/record", "1", 0600);
    fileSystem.openDirectory(work)->moveIn(work + "/record", "done");
  };
  const auto leftOnDisk = [&] {
    std::vector<std::string> items = entriesOf(directory.path());
    for (const std::string& name : entriesOf(work)) items.push_back("work/" + name);
    return items;
  };
  {
    FaultInjectingFileSystem counting{posix};
    run(counting);
    ASSERT_EQ(counting.mutatingSteps(), 3);
    posix.removeTree(work);
  }
  // What is on disk when the run dies just before each step, and when it completes.
  const std::vector<std::vector<std::string>> expected = {
      {}, {"work"}, {"work", "work/record"}, {"work", "work/done"}};
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    const ChildOutcome outcome = runInChild([&] {
      FaultInjectingFileSystem killing{posix};
      killing.killAtMutatingStep(step);
      run(killing);
    });
    EXPECT_EQ(outcome.killed() ? outcome.signal : 0, step <= 3 ? SIGKILL : 0);
    EXPECT_EQ(outcome.succeeded(), step == 4);
    EXPECT_EQ(leftOnDisk(), expected[static_cast<std::size_t>(step - 1)]);
    posix.removeTree(work);
  }
}

TEST_F(FaultInjection, TheRecordingListsMutatingCallsInOrderWithTheirOutcome) {
  RecordingFileSystem recording{faults};
  const std::string a = directory / "a";
  const std::string b = directory / "b";
  writeFile(a, "a");
  faults.failCall(FileOperation::renameWithoutReplacing, 1, EEXIST);

  recording.itemStatus(a);  // not a step
  const std::unique_ptr<Directory> work = recording.openDirectory(directory.path());
  work->copyIn(a, "b");
  EXPECT_EQ(systemErrorOf([&] { work->renameWithoutReplacing("a", "b"); }), EEXIST);
  work->exchangeItems("a", "b");
  work->setItemPermissions("b", 0640);
  recording.removeTree(a);

  EXPECT_EQ(recording.steps(),
            (std::vector<FileStep>{{FileOperation::copyTree, a, b},
                                   {FileOperation::renameWithoutReplacing, a, b, EEXIST},
                                   {FileOperation::exchangeItems, a, b},
                                   {FileOperation::setPermissions, b},
                                   {FileOperation::removeTree, a}}));
}

}  // namespace
}  // namespace lw::test
