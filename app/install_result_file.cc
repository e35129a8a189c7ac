#include "app/install_result_file.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "retrieval/abandoned_work.h"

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
  // The temporary file beside the result is swept by later runs once its writer is
  // gone; the directory is held shared while it exists, as every maker of such items
  // does, so that a sweep (which holds it exclusively) never takes it for abandoned.
  std::unique_ptr<Directory> held;
  try {
    held = platform.fileSystem.openDirectory(directory);
  } catch (const std::system_error&) {
    // The write below reports what is wrong with the directory.
  }
  std::optional<AbandonedWork::CreationGuard> guard;
  try {
    if (held) guard.emplace(*held, platform.system);
  } catch (const std::system_error&) {
    // No locks on this file system: no sweep can run here either.
  }
  platform.fileSystem.writeFileAtomically(resultFile, bytes, 0600);
}

}  // namespace lw
