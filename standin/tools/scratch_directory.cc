#include "standin/tools/scratch_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace lw::tools {

ScratchDirectory::ScratchDirectory(FileSystem& fileSystem) : fileSystem_(fileSystem) {
  // A fixed parent, never the environment's TMPDIR: the tool takes nothing from it.
  std::string name = "/tmp/lumenweaver-verify-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a private directory in /tmp");
  path_ = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
  try {
    fileSystem_.removeTree(path_);
  } catch (...) {
    // The run's own result is what the caller reports.
  }
}

}  // namespace lw::tools
