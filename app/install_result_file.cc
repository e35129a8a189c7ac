#include "app/install_result_file.h"

#include <cerrno>
#include <system_error>

#include "platform/paths.h"

namespace lw {

void writeInstallResult(Platform& platform, const InstallResultRecord& record,
                        const std::string& resultFile) {
  // The record is encoded before anything is created, so an unencodable record (a
  // message that is not UTF-8) leaves no new directory behind.
  const std::string bytes = CanonicalJSON::encode(record.toJSON());
  const std::string directory = paths::parent(paths::standardized(resultFile));
  // Usually the directory is there: then nothing is created, and its ancestors need not
  // even be readable (creating with parents opens each of them).
  bool present = false;
  try {
    present = platform.fileSystem.itemStatus(directory).kind == FileKind::directory;
  } catch (const std::system_error&) {
  }
  if (!present) {
    try {
      platform.fileSystem.createDirectory(directory, 0700, /*withParents=*/true);
    } catch (const std::system_error& error) {
      // Made meanwhile, or something else stands there: the write below opens it as a
      // directory or fails.
      if (error.code() != std::errc::file_exists) throw;
    }
  }
  platform.fileSystem.writeFileAtomically(resultFile, bytes, 0600);
}

}  // namespace lw
