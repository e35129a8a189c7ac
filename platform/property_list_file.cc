#include "platform/property_list_file.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/file_system.h"

namespace lw {
namespace PropertyList {

std::optional<PropertyListDictionary> readDictionary(FileSystem& fileSystem,
                                                     const std::string& path) {
  std::string bytes;
  {
    const std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::no);
    // Judged on the descriptor that is read: a FIFO or device never reaches read().
    const FileStatus status = file->status();
    if (status.kind != FileKind::regular) throw std::system_error(EINVAL, std::generic_category());
    if (status.size > static_cast<std::int64_t>(maximumFileBytes))
      throw std::system_error(EFBIG, std::generic_category());
    bytes = file->readAll(maximumFileBytes);  // its own cap catches a file still growing
  }
  return parseDictionary(bytes);
}

}  // namespace PropertyList
}  // namespace lw
