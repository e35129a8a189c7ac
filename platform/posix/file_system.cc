#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"
#include "platform/linux/posix_directory.h"
#include "platform/posix/file_system.h"
#include "platform/posix/posix_file_handles.h"

namespace lw {

using posix::throwError;
using posix::throwLastError;
using posix::UniqueDescriptor;

using posix::makeDirectoryAt;

// PosixFileSystem

FileStatus PosixFileSystem::itemStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throwLastError();
  return fileStatusFrom(status);
}

FileStatus PosixFileSystem::resolvedItemStatus(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throwLastError();
  return fileStatusFrom(status);
}

bool PosixFileSystem::itemExists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  // Only a definite "nothing there" is false; permission and loop errors are failures,
  // not absence.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwLastError();
}

std::unique_ptr<ReadableFile> PosixFileSystem::openForReading(const std::string& path,
                                                              FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
  UniqueDescriptor descriptor(::open(path.c_str(), flags));
  if (!descriptor.valid()) throwLastError();
  return std::make_unique<PosixReadableFile>(std::move(descriptor));
}

void PosixFileSystem::createDirectory(const std::string& path, std::uint32_t permissions,
                                      bool withParents) {
  if (!withParents) {
    auto [directory, name] = posix::splitParent(path);
    UniqueDescriptor parent = posix::openDirectory(directory);
    makeDirectoryAt(parent.get(), name, permissions);
    return;
  }
  if (path.empty()) throwError(ENOENT);

  // Walk the path from its start, creating each missing component. What this call
  // created is removed again, deepest first, when a later component fails.
  std::vector<std::string> created;
  try {
    std::size_t end = 0;
    while (end < path.size()) {
      std::size_t start = path.find_first_not_of('/', end);
      if (start == std::string::npos) break;
      end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string_view component(path.data() + start, end - start);
      bool last = path.find_first_not_of('/', end) == std::string::npos;
      // "." and ".." in the middle name directories that exist once their parent does.
      if ((component == "." || component == "..") && !last) continue;
      std::string prefix = path.substr(0, end);
      auto [directory, name] = posix::splitParent(prefix);
      UniqueDescriptor parent = posix::openDirectory(directory);
      try {
        makeDirectoryAt(parent.get(), name, permissions);
        created.push_back(prefix);
      } catch (const std::system_error& error) {
        if (error.code().value() != EEXIST) throw;
        // An existing intermediate component must be a directory (a link to one is
        // accepted, as the kernel accepts it when resolving the path). The last one
        // must be a directory itself, not a link: another run may just have made it,
        // and then it is as good as one this call made.
        struct stat status {};
        if (::fstatat(parent.get(), name.c_str(), &status, last ? AT_SYMLINK_NOFOLLOW : 0) != 0)
          throwLastError();
        if (!S_ISDIR(status.st_mode)) {
          if (last) throw;
          throwError(ENOTDIR);
        }
      }
    }
  } catch (...) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    throw;
  }
}

NewFile PosixFileSystem::createUniqueFile(const std::string& directory,
                                          std::string_view namePrefix,
                                          std::uint32_t permissions) {
  if (namePrefix.find('/') != std::string_view::npos) throwError(EINVAL);
  if (directory.empty()) throwError(ENOENT);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = directory;
    if (path.back() != '/') path += '/';
    path += namePrefix;
    path += posix::randomNameSuffix();
    // Created owner-only and given its mode on the descriptor, so the umask cannot
    // change it and nobody else can open it in between.
    UniqueDescriptor descriptor(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!descriptor.valid()) {
      if (errno == EEXIST) continue;
      throwLastError();
    }
    if (::fchmod(descriptor.get(), permissions) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throwError(error);
    }
    return NewFile{std::move(path), std::make_unique<PosixWritableFile>(std::move(descriptor))};
  }
  throwError(EEXIST);
}

void PosixFileSystem::removeTree(const std::string& path) {
  auto [directory, name] = posix::splitParent(path);
  UniqueDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    // Nothing above it (or a file where a directory would be): nothing to remove.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throwLastError();
  }
  posix::removeTreeAt(parent.get(), name);
}

void PosixFileSystem::writeFileAtomically(const std::string& path, std::string_view bytes,
                                          std::uint32_t permissions) {
  if (!path.empty() && path.back() == '/') throwError(EISDIR);
  auto [directory, name] = posix::splitParent(path);
  UniqueDescriptor parent = posix::openDirectory(directory);
  posix::writeFileAtomicallyAt(parent.get(), name, bytes, permissions);
}

std::unique_ptr<Directory> PosixFileSystem::openDirectory(const std::string& path) {
  return std::make_unique<PosixDirectory>(posix::openDirectoryWithoutFollowing(path));
}

std::vector<DirectoryEntry> PosixFileSystem::listDirectory(const std::string& path) {
  UniqueDescriptor directory = posix::openDirectoryWithoutFollowing(path);
  return posix::directoryEntries(directory.get());
}

}  // namespace lw
