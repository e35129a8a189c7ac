#pragma once
// A file system whose temporary root is a directory of the test's, so that what a run
// makes (or leaves) there is the test's to see.

#include <string>
#include <utility>

#include "platform/file_system.h"

namespace lw::test {

class TemporaryRootIn final : public ForwardingFileSystem {
 public:
  TemporaryRootIn(FileSystem& target, std::string root)
      : ForwardingFileSystem(target), root_(std::move(root)) {}
  std::string temporaryDirectoryRoot() override { return root_; }

 private:
  std::string root_;
};

}  // namespace lw::test
