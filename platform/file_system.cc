#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/file_tree.h"

namespace lw {

using posix::throwError;
using posix::throwLastError;
using posix::UniqueDescriptor;

namespace {

FileStatus statusFrom(const struct stat& status) {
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

// Removes the just-created `name` in directoryDescriptor after a later step failed;
// the failure being reported matters more than one of the clean-up.
void removeQuietly(int directoryDescriptor, const std::string& name, int flags) noexcept {
  ::unlinkat(directoryDescriptor, name.c_str(), flags);
}

// mkdir of `name` inside parent with exactly `permissions`; EEXIST when it exists.
void makeDirectoryAt(int parent, const std::string& name, std::uint32_t permissions) {
  // Created owner-only, then given its final mode: the umask may not widen or narrow
  // it, and nobody else can use it before it is right.
  if (::mkdirat(parent, name.c_str(), S_IRWXU) != 0) throwLastError();
  try {
    posix::changeModeWithoutFollowing(parent, name, permissions);
  } catch (...) {
    removeQuietly(parent, name, AT_REMOVEDIR);
    throw;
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

}  // namespace

// WritableFile

WritableFile::WritableFile(WritableFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void WritableFile::write(std::string_view bytes) {
  if (descriptor_ < 0) throwError(EBADF);
  writeAll(descriptor_, bytes);
}

FileStatus WritableFile::status() const {
  struct stat st{};
  if (::fstat(descriptor_, &st) != 0) throwLastError();
  return statusFrom(st);
}

void WritableFile::close() {
  const int descriptor = std::exchange(descriptor_, -1);
  if (descriptor < 0) throwError(EBADF);
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(descriptor) != 0 && errno != EINTR) throwLastError();
}

// ReadableFile

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

FileStatus ReadableFile::status() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) throwLastError();
  return statusFrom(status);
}

std::size_t ReadableFile::read(std::span<std::byte> buffer) {
  while (true) {
    ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throwLastError();
  }
}

std::string ReadableFile::readAll(std::size_t maximumBytes) {
  std::string content;
  std::vector<std::byte> buffer(1 << 16);
  // Reading one byte past the limit tells "exactly at the limit" from "over it"
  // without trusting a size from fstat that the file could outgrow.
  while (true) {
    std::size_t left = maximumBytes - content.size();
    std::size_t room = left < buffer.size() ? left + 1 : buffer.size();
    std::size_t got = read(std::span(buffer).first(room));
    if (got == 0) return content;
    if (got > maximumBytes - content.size()) throwError(EFBIG);
    content.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
}

// PosixFileSystem

FileStatus PosixFileSystem::itemStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throwLastError();
  return statusFrom(status);
}

bool PosixFileSystem::itemExists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  // Only a definite "nothing there" is false; permission and loop errors are failures,
  // not absence.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwLastError();
}

FileStatus PosixFileSystem::resolvedItemStatus(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throwLastError();
  return statusFrom(status);
}

ReadableFile PosixFileSystem::openForReading(const std::string& path, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
  int descriptor = ::open(path.c_str(), flags);
  if (descriptor < 0) throwLastError();
  return ReadableFile(descriptor);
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
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      throwLastError();
    }
    WritableFile file(descriptor);
    if (::fchmod(descriptor, permissions) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throwError(error);
    }
    return NewFile{std::move(path), std::move(file)};
  }
  throwError(EEXIST);
}

std::string PosixFileSystem::createUniqueDirectory(const std::string& parent,
                                                   std::string_view namePrefix) {
  if (namePrefix.find('/') != std::string_view::npos) throwError(EINVAL);
  if (parent.empty()) throwError(ENOENT);
  std::string pattern = parent;
  if (pattern.back() != '/') pattern += '/';
  pattern += namePrefix;
  pattern += "XXXXXX";
  if (!::mkdtemp(pattern.data())) throwLastError();
  // mkdtemp asks for 0700 but the umask may have taken bits away.
  try {
    posix::changeModeWithoutFollowing(AT_FDCWD, pattern, S_IRWXU);
  } catch (...) {
    ::rmdir(pattern.c_str());
    throw;
  }
  return pattern;
}

void PosixFileSystem::setPermissions(const std::string& path, std::uint32_t permissions) {
  posix::changeModeWithoutFollowing(AT_FDCWD, path, permissions);
}

void PosixFileSystem::moveItem(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throwLastError();

  // Across file systems: copy beside the target under a hidden temporary name, rename
  // that over the target (so replacement behaves as rename would), then remove the
  // source. Until the rename, a failure leaves the target and the source untouched.
  auto source = posix::splitParent(from);
  auto target = posix::splitParent(to);
  UniqueDescriptor sourceDirectory = posix::openDirectory(source.directory);
  UniqueDescriptor targetDirectory = posix::openDirectory(target.directory);
  std::string temporaryName = "." + target.name + ".move-" + posix::randomNameSuffix();
  posix::copyTreeAt(sourceDirectory.get(), source.name, targetDirectory.get(), temporaryName);
  if (::renameat(targetDirectory.get(), temporaryName.c_str(), targetDirectory.get(),
                 target.name.c_str()) != 0) {
    int error = errno;
    try {
      posix::removeTreeAt(targetDirectory.get(), temporaryName);
    } catch (...) {
      // The rename failure is the one to report.
    }
    throwError(error);
  }
  if (::fsync(targetDirectory.get()) != 0 && errno != EINVAL) throwLastError();
  posix::removeTreeAt(sourceDirectory.get(), source.name);
}

void PosixFileSystem::removeTree(const std::string& path) {
  auto [directory, name] = posix::splitParent(path);
  int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    // Nothing above it (or a file where a directory would be): nothing to remove.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throwLastError();
  }
  UniqueDescriptor parentDescriptor(parent);
  posix::removeTreeAt(parentDescriptor.get(), name);
}

void PosixFileSystem::writeFileAtomically(const std::string& path, std::string_view bytes,
                                          std::uint32_t permissions) {
  if (!path.empty() && path.back() == '/') throwError(EISDIR);
  auto [directory, name] = posix::splitParent(path);
  UniqueDescriptor parent = posix::openDirectory(directory);
  std::string temporaryName = "." + name + ".tmp-" + posix::randomNameSuffix();
  // O_EXCL | O_NOFOLLOW: the temporary file is always new and ours, never a planted link.
  UniqueDescriptor file(::openat(parent.get(), temporaryName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_IRUSR | S_IWUSR));
  if (!file.valid()) throwLastError();
  try {
    writeAll(file.get(), bytes);
    if (::fsync(file.get()) != 0) throwLastError();
    // The final mode is set last, so the content is private while it is written.
    if (::fchmod(file.get(), permissions) != 0) throwLastError();
    file.close();
    if (::renameat(parent.get(), temporaryName.c_str(), parent.get(), name.c_str()) != 0)
      throwLastError();
  } catch (...) {
    removeQuietly(parent.get(), temporaryName, 0);
    throw;
  }
  // The new name must reach the disk too; file systems that cannot sync a directory
  // report EINVAL, which leaves nothing to do.
  if (::fsync(parent.get()) != 0 && errno != EINVAL) throwLastError();
}

}  // namespace lw
