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
#include "platform/posix_directory.h"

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

}  // namespace

namespace posix {

void copyTreeDurablyAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                       const std::string& targetName) {
  struct stat sourceStatus {};
  if (::fstatat(sourceDirectory, sourceName.c_str(), &sourceStatus, AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();
  // rename() refuses to move a directory into itself with EINVAL; so does the copy.
  if (S_ISDIR(sourceStatus.st_mode) && isWithin(targetDirectory, sourceStatus)) throwError(EINVAL);

  copyTreeAt(sourceDirectory, sourceName, targetDirectory, targetName, LinksInTree::refuse);
  try {
    synchronizeFileSystemOf(targetDirectory);
  } catch (...) {
    try {
      removeTreeAt(targetDirectory, targetName);
    } catch (...) {
      // The failed flush is the error to report.
    }
    throw;
  }
}

bool isWritableAt(int directory, const std::string& name) {
  if (::faccessat(directory, name.c_str(), W_OK, AT_EACCESS) == 0) return true;
  // Only a definite refusal is "no"; a path that cannot be resolved is a failure.
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) return false;
  throwLastError();
}

void renameWithFlagsAt(int directory, const std::string& from, const std::string& to,
                       unsigned flags) {
  if (::renameat2(directory, from.c_str(), directory, to.c_str(), flags) != 0) throwLastError();
}

}  // namespace posix

std::vector<DirectoryEntry> PosixFileSystem::listDirectory(const std::string& path) {
  UniqueDescriptor directory = posix::openDirectoryWithoutFollowing(path);
  return posix::directoryEntries(directory.get());
}

void PosixFileSystem::copyTree(const std::string& from, const std::string& to) {
  auto source = posix::splitParent(from);
  auto target = posix::splitParent(to);
  UniqueDescriptor sourceDirectory = posix::openDirectory(source.directory);
  UniqueDescriptor targetDirectory = posix::openDirectory(target.directory);
  posix::copyTreeDurablyAt(sourceDirectory.get(), source.name, targetDirectory.get(), target.name);
}

bool PosixFileSystem::isWritable(const std::string& path) {
  return posix::isWritableAt(AT_FDCWD, path);
}

void PosixFileSystem::renameWithoutReplacing(const std::string& from, const std::string& to) {
  posix::renameWithFlagsAt(AT_FDCWD, from, to, RENAME_NOREPLACE);
}

void PosixFileSystem::exchangeItems(const std::string& first, const std::string& second) {
  posix::renameWithFlagsAt(AT_FDCWD, first, second, RENAME_EXCHANGE);
}

void PosixFileSystem::synchronizeDirectory(const std::string& path) {
  UniqueDescriptor directory = posix::openDirectoryWithoutFollowing(path);
  synchronize(directory.get());
}

}  // namespace lw
