#include "platform/linux/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/linux/descriptors.h"
#include "platform/posix/posix_file_handles.h"

namespace lw::posix {
namespace {

FileKind kindOfType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::symbolicLink;
    default:
      return FileKind::other;
  }
}

}  // namespace

void makeRemovable(int directoryDescriptor) {
  struct stat status {};
  if (::fstat(directoryDescriptor, &status) != 0) throwLastError();
  if (status.st_uid == ::geteuid() && (status.st_mode & S_IRWXU) != S_IRWXU)
    if (::fchmod(directoryDescriptor, (status.st_mode & 07777) | S_IRWXU) != 0) throwLastError();
}

int openDirectoryForRemoval(int directoryDescriptor, const std::string& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int descriptor = ::openat(directoryDescriptor, name.c_str(), flags);
  if (descriptor >= 0 || errno != EACCES) return descriptor;
  // A directory without read permission (mode 0000 from an archive, say): grant the
  // owner access through the no-follow mode change, then open it again.
  struct stat status {};
  if (::fstatat(directoryDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    errno = EACCES;
    return -1;
  }
  changeModeWithoutFollowing(directoryDescriptor, name, (status.st_mode & 07777) | S_IRWXU);
  return ::openat(directoryDescriptor, name.c_str(), flags);
}

namespace {

std::string linkText(int directoryDescriptor, const std::string& name) {
  std::string text(256, '\0');
  while (true) {
    ssize_t length = ::readlinkat(directoryDescriptor, name.c_str(), text.data(), text.size());
    if (length < 0) throwLastError();
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);  // possibly truncated: read again with more room
  }
}

// Runs fill; if it throws, removes what was created at targetName and rethrows.
template <typename Fill>
void removingOnFailure(int targetDirectory, const std::string& targetName, Fill&& fill) {
  try {
    fill();
  } catch (...) {
    try {
      removeTreeAt(targetDirectory, targetName);
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
}

}  // namespace

// Copies the rest of source to target. copy_file_range keeps the data inside the
// kernel; where it cannot serve this pair of files (another file system on an older
// kernel, a file system without support) the copy goes on with read and write from
// the offsets reached so far.
void copyFileData(int source, int target) {
  bool copiedAny = false;
  while (true) {
    ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) {
      copiedAny = true;
      continue;
    }
    // Some pseudo file systems report 0 at once for files that do have data; a read
    // tells the true end.
    if (copied == 0 && copiedAny) return;
    if (copied == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      throwLastError();
    break;
  }
  std::vector<std::byte> buffer(1 << 16);
  while (const std::size_t got = readSome(source, buffer))
    writeAll(target, std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
}

std::vector<DirectoryEntry> directoryEntries(int directoryDescriptor) {
  // fdopendir takes over its descriptor, so give it a duplicate and keep ours.
  int duplicate = ::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) throwLastError();
  DIR* directory = ::fdopendir(duplicate);
  if (!directory) {
    int error = errno;
    ::close(duplicate);
    throwError(error);
  }
  ::rewinddir(directory);
  std::vector<DirectoryEntry> entries;
  // Everything is collected before the caller acts on it: removing entries while
  // readdir walks the same directory may skip some on certain file systems.
  int error = 0;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(directory);
    if (!entry) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = kindOfType(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(directoryDescriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since readdir saw it
        error = errno;
        break;
      }
      kind = fileStatusFrom(status).kind;
    }
    entries.push_back(DirectoryEntry{std::string(name), kind});
  }
  ::closedir(directory);
  if (error != 0) throwError(error);
  return entries;
}

void removeTreeAt(int directoryDescriptor, const std::string& name) {
  UniqueDescriptor directory(openDirectoryForRemoval(directoryDescriptor, name));
  if (!directory.valid()) {
    if (errno == ENOENT) return;
    // O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR or ELOOP for files and links without
    // opening them; those are simply unlinked.
    if (errno != ENOTDIR && errno != ELOOP) throwLastError();
    if (::unlinkat(directoryDescriptor, name.c_str(), 0) != 0 && errno != ENOENT) throwLastError();
    return;
  }
  makeRemovable(directory.get());
  for (const DirectoryEntry& entry : directoryEntries(directory.get()))
    removeTreeAt(directory.get(), entry.name);
  directory.close();
  if (::unlinkat(directoryDescriptor, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throwLastError();
}

void copyTreeAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                const std::string& targetName, LinksInTree links) {
  struct stat status {};
  if (::fstatat(sourceDirectory, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();

  if (S_ISLNK(status.st_mode)) {
    if (links == LinksInTree::refuse) throwError(ELOOP);
    std::string text = linkText(sourceDirectory, sourceName);
    if (::symlinkat(text.c_str(), targetDirectory, targetName.c_str()) != 0) throwLastError();
    return;
  }

  if (S_ISREG(status.st_mode)) {
    UniqueDescriptor source(::openat(sourceDirectory, sourceName.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) throwLastError();
    // Whatever was opened is what gets copied; it must still be a regular file.
    if (::fstat(source.get(), &status) != 0) throwLastError();
    if (!S_ISREG(status.st_mode)) throwError(EOPNOTSUPP);
    UniqueDescriptor target(::openat(targetDirectory, targetName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     S_IRUSR | S_IWUSR));
    if (!target.valid()) throwLastError();
    removingOnFailure(targetDirectory, targetName, [&] {
      copyFileData(source.get(), target.get());
      if (::fchmod(target.get(), status.st_mode & 07777) != 0) throwLastError();
      target.close();
    });
    return;
  }

  if (S_ISDIR(status.st_mode)) {
    UniqueDescriptor source = openDirectoryAt(sourceDirectory, sourceName);
    if (::fstat(source.get(), &status) != 0) throwLastError();
    if (::mkdirat(targetDirectory, targetName.c_str(), S_IRWXU) != 0) throwLastError();
    removingOnFailure(targetDirectory, targetName, [&] {
      UniqueDescriptor target = openDirectoryAt(targetDirectory, targetName);
      // The copy stays owner-only until its last entry is in place.
      if (::fchmod(target.get(), S_IRWXU) != 0) throwLastError();
      for (const DirectoryEntry& entry : directoryEntries(source.get()))
        copyTreeAt(source.get(), entry.name, target.get(), entry.name, links);
      if (::fchmod(target.get(), status.st_mode & 07777) != 0) throwLastError();
    });
    return;
  }

  throwError(EOPNOTSUPP);
}

void synchronizeFileSystemOf(int directoryDescriptor) {
  // One flush of the whole file system instead of one per copied file: thousands of
  // fsync calls each wait for their own journal commit, syncfs waits for one. Since
  // Linux 5.8 it reports write-back errors of the file system.
  if (::syncfs(directoryDescriptor) != 0) throwLastError();
}

}  // namespace lw::posix
