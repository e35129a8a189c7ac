#pragma once
// A private directory of one run (mode 0700, a new name under /tmp), removed with
// everything in it when the object goes, whatever ended the run: a failure, a stop
// request turned into an exception, or success. Only what mkdtemp created is removed,
// and through the file system's no-follow tree removal.

#include <string>

#include "platform/file_system.h"

namespace lw::tools {

class ScratchDirectory {
 public:
  // Throws std::system_error when it cannot be made.
  explicit ScratchDirectory(FileSystem& fileSystem);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  FileSystem& fileSystem_;
  std::string path_;
};

}  // namespace lw::tools
