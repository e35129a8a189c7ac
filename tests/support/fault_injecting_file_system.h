#pragma once
// A file system that fails chosen calls, so that a test can make exactly one step of a
// driver fail and then look at what is left on disk; and that can kill the process at
// a chosen step, so that a crash test (in a forked child) can stop a driver after any
// step. Files it opens are wrapped too: a read or a write can fail halfway through.
//
//   PosixFileSystem posix;
//   FaultInjectingFileSystem fileSystem{posix};
//   fileSystem.failCall(FileOperation::moveItem, 2);             // the second move, EIO
//   fileSystem.failPath(FileOperation::copyTree, incoming, ENOSPC);
//   fileSystem.failCall(FileOperation::write, 3, ENOSPC);        // the third write
//   fileSystem.killAtMutatingStep(4);                            // in a child only
//
// Counts of calls are kept whether or not a fault is armed, so a first run can learn
// how many mutating steps a driver takes (mutatingSteps()) and a crash test can then
// kill it at each one. Files handed out must not outlive the file system.

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/file_operation.h"

namespace lw::test {

struct Fault {
  FileOperation operation;
  int error = EIO;
  // The nth matching call fails (counted from 1); 0: every matching call.
  int call = 1;
  // When not empty, only calls naming this path match (either path of a two-path
  // operation; for a file, the path it was opened or created at): exactly this path,
  // or any path that ends with pathEnding.
  std::string path{};
  std::string pathEnding{};
};

class FaultInjectingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // Arms a fault; several may be armed at once, each counting its own matching calls.
  FaultInjectingFileSystem& inject(Fault fault);
  FaultInjectingFileSystem& failCall(FileOperation operation, int nth, int error = EIO);
  FaultInjectingFileSystem& failPath(FileOperation operation, std::string path, int error = EIO);
  // Raises SIGKILL just before the nth mutating step (counted from 1) would run.
  FaultInjectingFileSystem& killAtMutatingStep(int nth);
  // Raises `signal` there instead and lets the step run (a termination request that
  // the program handles).
  FaultInjectingFileSystem& signalAtMutatingStep(int nth, int signal);
  // Disarms every fault and the kill; the counts stay.
  void clear();

  int calls(FileOperation operation) const;
  int mutatingSteps() const;
  // How many calls were failed, to show that an armed fault was reached at all.
  int faultsRaised() const;

  // Counts one call and gives the errno it is to fail with, if any; raises SIGKILL at
  // the chosen step. The wrapped files call it for their own operations.
  std::optional<int> admit(FileOperation operation, std::string_view path,
                           std::string_view otherPath = {});

  FileStatus itemStatus(const std::string& path) override;
  bool itemExists(const std::string& path) override;
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override;
  void createDirectory(const std::string& path, std::uint32_t permissions,
                       bool withParents) override;
  NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                           std::uint32_t permissions) override;
  void removeTree(const std::string& path) override;
  void writeFileAtomically(const std::string& path, std::string_view bytes,
                           std::uint32_t permissions) override;
  std::string temporaryDirectoryRoot() override;
  // Directories it opens are wrapped too: their calls count and fail as the file
  // system's calls of the same name, naming the item's full path.
  std::unique_ptr<Directory> openDirectory(const std::string& path) override;
  std::vector<DirectoryEntry> listDirectory(const std::string& path) override;

 private:
  // admit(), throwing the chosen error.
  void enter(FileOperation operation, std::string_view path, std::string_view otherPath = {});

  struct ArmedFault {
    Fault fault;
    int matched = 0;
  };
  mutable std::mutex lock_;
  std::vector<ArmedFault> faults_;
  std::map<FileOperation, int> calls_;
  int mutatingSteps_ = 0;
  int killStep_ = 0;
  int killSignal_ = 0;
  int faultsRaised_ = 0;
};

// Throws what an injected fault throws: std::system_error(error) naming the operation.
[[noreturn]] void throwInjected(FileOperation operation, int error);

}  // namespace lw::test
