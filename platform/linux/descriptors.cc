#include "platform/linux/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/linux/system_services.h"
#include "platform/system_services.h"

namespace lw::posix {

void throwError(int error) { throw std::system_error(error, std::generic_category()); }

void throwLastError() { throwError(errno); }

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.release();
  }
  return *this;
}

UniqueDescriptor::~UniqueDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int UniqueDescriptor::release() noexcept {
  int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

void UniqueDescriptor::close() {
  int descriptor = release();
  // On Linux the descriptor is gone even when close reports EINTR, so never retry.
  if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) throwLastError();
}

std::size_t readSome(int descriptor, std::span<std::byte> buffer) {
  while (true) {
    ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throwLastError();
  }
}

void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwLastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

ParentAndName splitParent(const std::string& path) {
  if (path.empty()) throwError(ENOENT);
  std::optional<ParentAndName> split = paths::splitLast(path);
  if (!split) throwError(EINVAL);
  return std::move(*split);
}

UniqueDescriptor openDirectory(const std::string& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) throwLastError();
  return UniqueDescriptor(descriptor);
}

namespace {

// O_DIRECTORY | O_NOFOLLOW of `name` in directoryDescriptor (AT_FDCWD for a path). The
// kernel reports a final link there as ENOTDIR; it is named for what it is, ELOOP. The
// look afterwards only picks the error: nothing was opened. A directory found by that
// look was swapped in after the open saw something else there, most likely a link
// being exchanged back and forth: that is refused as a link too.
UniqueDescriptor openDirectoryItself(int directoryDescriptor, const std::string& name) {
  UniqueDescriptor directory(::openat(directoryDescriptor, name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.valid()) return directory;
  const int error = errno;
  struct stat status {};
  if (error == ENOTDIR &&
      ::fstatat(directoryDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode)))
    throwError(ELOOP);
  throwError(error);
}

}  // namespace

UniqueDescriptor openDirectoryWithoutFollowing(const std::string& path) {
  if (path.empty()) throwError(ENOENT);
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return openDirectoryItself(AT_FDCWD, trimmed);
}

UniqueDescriptor openDirectoryAt(int directoryDescriptor, const std::string& name) {
  return openDirectoryItself(directoryDescriptor, name);
}

void changeModeWithoutFollowing(int directoryDescriptor, const std::string& name, mode_t mode) {
  // An O_PATH descriptor names the item itself without opening its contents, so a FIFO,
  // a device or an unreadable file is never opened, and a final link is caught by
  // fstat on exactly the item we then change.
  UniqueDescriptor item(
      ::openat(directoryDescriptor, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item.valid()) throwLastError();
  struct stat status {};
  if (::fstat(item.get(), &status) != 0) throwLastError();
  if (S_ISLNK(status.st_mode)) throwError(ELOOP);

  // fchmod does not accept O_PATH descriptors; the /proc link resolves to the very
  // inode the descriptor holds, never to a path that could have been swapped.
  std::string procPath = "/proc/self/fd/" + std::to_string(item.get());
  if (::chmod(procPath.c_str(), mode) == 0) return;
  if (errno != ENOENT) throwLastError();

  // Without /proc, fall back to a real open of files and directories and make sure it
  // reached the same inode.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) throwError(EOPNOTSUPP);
  UniqueDescriptor opened(::openat(directoryDescriptor, name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) throwLastError();
  struct stat openedStatus {};
  if (::fstat(opened.get(), &openedStatus) != 0) throwLastError();
  if (openedStatus.st_dev != status.st_dev || openedStatus.st_ino != status.st_ino)
    throwError(ESTALE);
  if (::fchmod(opened.get(), mode) != 0) throwLastError();
}

std::string randomNameSuffix() {
  std::array<std::byte, 8> bytes{};
  fillWithRandomBytes(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::byte byte : bytes) {
    auto value = std::to_integer<unsigned>(byte);
    text += digits[value >> 4];
    text += digits[value & 0xF];
  }
  return text;
}

std::size_t freeDescriptors() {
  constexpr std::size_t unknown = static_cast<std::size_t>(-1);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknown;
  DIR* const open = ::opendir("/proc/self/fd");
  if (open == nullptr) return unknown;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(open))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(open);
  count = count > 0 ? count - 1 : 0;  // the listing's own descriptor, closed again
  return limit.rlim_cur > count ? static_cast<std::size_t>(limit.rlim_cur - count) : 0;
}

}  // namespace lw::posix
