#pragma once
// Descriptor-level building blocks: the one class that owns a descriptor, the one
// loop that writes everything, errno-to-exception conversion and the no-follow mode
// change. The POSIX file system is built from them; callers above platform/ use
// FileSystem, and reach for these only where they hold a raw descriptor of their own
// (standard output, a pipe).

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace lw::posix {

// Throws std::system_error(error, std::generic_category()).
[[noreturn]] void throwError(int error);
// Throws for the current errno.
[[noreturn]] void throwLastError();

// Owns one descriptor and closes it at the end of its scope.
class UniqueDescriptor {
 public:
  UniqueDescriptor() noexcept = default;
  explicit UniqueDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : descriptor_(other.release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor();

  int get() const noexcept { return descriptor_; }
  bool valid() const noexcept { return descriptor_ >= 0; }
  int release() noexcept;
  // close() with its result checked: a failed close of a written file is a failed write.
  void close();

 private:
  int descriptor_ = -1;
};

// read() into buffer, retrying EINTR; 0 at the end of the file.
std::size_t readSome(int descriptor, std::span<std::byte> buffer);
// Writes all of bytes, retrying short writes and EINTR; throws on the first failure.
void writeAll(int descriptor, std::string_view bytes);

// paths::splitLast for a path about to be opened: throws ENOENT for "" and EINVAL when
// there is no final name ("/", ".", ".."), as the kernel would.
using ParentAndName = paths::DirectoryAndName;
ParentAndName splitParent(const std::string& path);

// Opens a directory to work inside it (O_RDONLY | O_DIRECTORY | O_CLOEXEC); links in
// the path are followed, as the kernel does for every component but the last.
UniqueDescriptor openDirectory(const std::string& path);
// Opens the directory at path itself, never through a final link (ELOOP) and never
// anything but a directory (ENOTDIR). Trailing "/" are dropped first, since one would
// make the kernel follow a final link after all.
UniqueDescriptor openDirectoryWithoutFollowing(const std::string& path);
// Opens directory `name` inside directoryDescriptor, never through a final link (ELOOP).
UniqueDescriptor openDirectoryAt(int directoryDescriptor, const std::string& name);

// Sets the mode of the item `name` in directoryDescriptor (AT_FDCWD for a path) to
// exactly `mode`. A symbolic link is refused with ELOOP and never followed; works on
// items we cannot open for reading (mode 0000), so modes can be made exact after
// creation under any umask.
void changeModeWithoutFollowing(int directoryDescriptor, const std::string& name, mode_t mode);

// 16 random lowercase hex digits for temporary names.
std::string randomNameSuffix();

// How many more descriptors this process may open before it reaches its limit: the
// soft RLIMIT_NOFILE less those open now (counted in /proc/self/fd). The largest value
// when either cannot be known, so a caller that sizes its work by it is no worse off.
std::size_t freeDescriptors();

}  // namespace lw::posix
