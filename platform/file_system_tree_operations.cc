// The operations a replacement of a whole tree is made of: list, copy, test for
// writing, rename without replacing, exchange, and make the result durable.

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptors.h"
#include "platform/file_system.h"
#include "platform/file_tree.h"

namespace lw {

using posix::throwError;
using posix::throwLastError;
using posix::UniqueDescriptor;

namespace {

bool sameItem(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the open directory is `ancestor` or lies below it, by walking ".." up to the
// root. A copy of a tree into itself would never end.
bool isWithin(int directory, const struct stat& ancestor) {
  UniqueDescriptor current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) throwLastError();
  struct stat status {};
  if (::fstat(current.get(), &status) != 0) throwLastError();
  while (!sameItem(status, ancestor)) {
    UniqueDescriptor parent = posix::openDirectoryAt(current.get(), "..");
    struct stat parentStatus {};
    if (::fstat(parent.get(), &parentStatus) != 0) throwLastError();
    if (sameItem(parentStatus, status)) return false;  // the root is its own parent
    current = std::move(parent);
    status = parentStatus;
  }
  return true;
}

// File systems that cannot sync a directory report EINVAL: nothing more can be done.
void synchronize(int directory) {
  if (::fsync(directory) != 0 && errno != EINVAL) throwLastError();
}

void renameWithFlags(const std::string& from, const std::string& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) throwLastError();
}

}  // namespace

std::vector<DirectoryEntry> PosixFileSystem::listDirectory(const std::string& path) {
  UniqueDescriptor directory = posix::openDirectoryWithoutFollowing(path);
  return posix::directoryEntries(directory.get());
}

void PosixFileSystem::copyTree(const std::string& from, const std::string& to) {
  auto source = posix::splitParent(from);
  auto target = posix::splitParent(to);
  UniqueDescriptor sourceDirectory = posix::openDirectory(source.directory);
  UniqueDescriptor targetDirectory = posix::openDirectory(target.directory);

  struct stat sourceStatus {};
  if (::fstatat(sourceDirectory.get(), source.name.c_str(), &sourceStatus, AT_SYMLINK_NOFOLLOW) !=
      0)
    throwLastError();
  // rename() refuses to move a directory into itself with EINVAL; so does the copy.
  if (S_ISDIR(sourceStatus.st_mode) && isWithin(targetDirectory.get(), sourceStatus))
    throwError(EINVAL);

  posix::copyTreeAt(sourceDirectory.get(), source.name, targetDirectory.get(), target.name,
                    posix::LinksInTree::refuse);
  try {
    posix::synchronizeFileSystemOf(targetDirectory.get());
  } catch (...) {
    try {
      posix::removeTreeAt(targetDirectory.get(), target.name);
    } catch (...) {
      // The failed flush is the error to report.
    }
    throw;
  }
}

bool PosixFileSystem::isWritable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  // Only a definite refusal is "no"; a path that cannot be resolved is a failure.
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) return false;
  throwLastError();
}

void PosixFileSystem::renameWithoutReplacing(const std::string& from, const std::string& to) {
  renameWithFlags(from, to, RENAME_NOREPLACE);
}

void PosixFileSystem::exchangeItems(const std::string& first, const std::string& second) {
  renameWithFlags(first, second, RENAME_EXCHANGE);
}

void PosixFileSystem::synchronizeDirectory(const std::string& path) {
  UniqueDescriptor directory = posix::openDirectoryWithoutFollowing(path);
  synchronize(directory.get());
}

}  // namespace lw
