#include "platform/posix/posix_file_handles.h"

#include <unistd.h>

#include <cerrno>

namespace lw {

using posix::throwError;
using posix::throwLastError;

FileStatus fileStatusFrom(const struct stat& status) {
  FileStatus result;
  if (S_ISREG(status.st_mode))
    result.kind = FileKind::regular;
  else if (S_ISDIR(status.st_mode))
    result.kind = FileKind::directory;
  else if (S_ISLNK(status.st_mode))
    result.kind = FileKind::symbolicLink;
  result.permissions = static_cast<std::uint32_t>(status.st_mode & 07777);
  result.ownerUserId = static_cast<std::uint32_t>(status.st_uid);
  result.size = static_cast<std::int64_t>(status.st_size);
  result.identity = {static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
  return result;
}

namespace {

FileStatus statusOf(const posix::UniqueDescriptor& descriptor) {
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) throwLastError();
  return fileStatusFrom(status);
}

// close() of a file that is already closed is a caller's mistake worth seeing.
void closeOpen(posix::UniqueDescriptor& descriptor) {
  if (!descriptor.valid()) throwError(EBADF);
  descriptor.close();
}

}  // namespace

FileStatus PosixReadableFile::status() const { return statusOf(descriptor_); }

std::size_t PosixReadableFile::read(std::span<std::byte> buffer) {
  return posix::readSome(descriptor_.get(), buffer);
}

void PosixReadableFile::close() { closeOpen(descriptor_); }

FileStatus PosixWritableFile::status() const { return statusOf(descriptor_); }

void PosixWritableFile::write(std::string_view bytes) { posix::writeAll(descriptor_.get(), bytes); }

void PosixWritableFile::sync() {
  if (::fsync(descriptor_.get()) != 0) throwLastError();
}

void PosixWritableFile::close() { closeOpen(descriptor_); }

}  // namespace lw
