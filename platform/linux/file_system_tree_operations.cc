// The operations a replacement of a whole tree is made of: list, copy, test for
// writing, rename without replacing, exchange, and make the result durable.

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_system.h"
#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"
#include "platform/linux/posix_directory.h"
#include "platform/linux/tree_copy.h"
#include "platform/posix/file_system.h"

namespace lw {

using posix::throwError;
using posix::throwLastError;
using posix::UniqueDescriptor;

namespace {

// File systems that cannot sync a directory report EINVAL: nothing more can be done.
void synchronize(int directory) {
  if (::fsync(directory) != 0 && errno != EINVAL) throwLastError();
}

}  // namespace

namespace posix {

void copyTreeDurablyAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                       const std::string& targetName) {
  copyTreeForTrustAt(sourceDirectory, sourceName, targetDirectory, targetName);
  try {
    flushTreeAt(targetDirectory, targetName);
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
