#include "platform/small_file.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

namespace lw {

std::string readSmallRegularFile(ReadableFile& file, std::size_t maximumBytes) {
  const FileStatus status = file.status();
  if (status.kind != FileKind::regular) throw std::system_error(EINVAL, std::generic_category());
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > maximumBytes)
    throw std::system_error(EFBIG, std::generic_category());
  return file.readAll(maximumBytes);
}

std::string readSmallRegularFile(FileSystem& fileSystem, const std::string& path,
                                 std::size_t maximumBytes) {
  const std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::no);
  return readSmallRegularFile(*file, maximumBytes);
}

}  // namespace lw
