#pragma once
// A file system that lists every mutating call, its own and those of the directories
// it opens, in the order it was made (creations, moves, renames, exchanges, copies,
// removals, mode changes and atomic writes), with its paths and how it ended, so that a rollback test can assert the exact sequence of
// moves and not only the end state. Put it in front of a FaultInjectingFileSystem to
// see the failed step in the list:
//
//   PosixFileSystem posix;
//   FaultInjectingFileSystem faults{posix};
//   RecordingFileSystem fileSystem{faults};
//   ...
//   EXPECT_EQ(fileSystem.steps(), (std::vector<FileStep>{
//       {FileOperation::copyTree, candidate, incoming},
//       {FileOperation::moveItem, installed, backup, EIO},
//       {FileOperation::removeTree, incoming}}));

#include <mutex>
#include <vector>

#include "platform/file_system.h"
#include "support/file_operation.h"

namespace lw::test {

class RecordingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  std::vector<FileStep> steps() const;
  void clear();

  void createDirectory(const std::string& path, std::uint32_t permissions,
                       bool withParents) override;
  NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                           std::uint32_t permissions) override;
  void removeTree(const std::string& path) override;
  void writeFileAtomically(const std::string& path, std::string_view bytes,
                           std::uint32_t permissions) override;
  // The mutating calls of directories it opens are recorded too, with full paths.
  std::unique_ptr<Directory> openDirectory(const std::string& path) override;

  // Runs call and records it, with the errno of a std::system_error it ends with.
  template <typename Call>
  auto record(FileOperation operation, std::string path, std::string otherPath, Call&& call);

 private:
  mutable std::mutex lock_;
  std::vector<FileStep> steps_;
};

}  // namespace lw::test
