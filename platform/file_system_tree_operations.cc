// Placeholder until the tree operations land: each one refuses.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_system.h"

namespace lw {

namespace {
[[noreturn]] void unavailable() { throw std::system_error(ENOSYS, std::generic_category()); }
}  // namespace

std::vector<DirectoryEntry> PosixFileSystem::listDirectory(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category());
  DIR* directory = ::fdopendir(descriptor);
  if (directory == nullptr) {
    const int error = errno;
    ::close(descriptor);
    throw std::system_error(error, std::generic_category());
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      ::closedir(directory);
      throw std::system_error(error, std::generic_category());
    }
    FileKind kind = FileKind::other;
    if (S_ISREG(status.st_mode)) kind = FileKind::regular;
    else if (S_ISDIR(status.st_mode)) kind = FileKind::directory;
    else if (S_ISLNK(status.st_mode)) kind = FileKind::symbolicLink;
    entries.push_back({name, kind});
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) throw std::system_error(error, std::generic_category());
  return entries;
}
void PosixFileSystem::copyTree(const std::string&, const std::string&) { unavailable(); }
bool PosixFileSystem::isWritable(const std::string&) { unavailable(); }
void PosixFileSystem::renameWithoutReplacing(const std::string&, const std::string&) {
  unavailable();
}
void PosixFileSystem::exchangeItems(const std::string&, const std::string&) { unavailable(); }
void PosixFileSystem::synchronizeDirectory(const std::string&) { unavailable(); }

}  // namespace lw
