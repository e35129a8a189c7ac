#include "platform/linux/posix_directory.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/file_tree.h"
#include "platform/linux/tree_copy.h"
#include "platform/linux/tree_write_back.h"
#include "platform/posix/parallel_tree_removal.h"
#include "platform/posix/posix_file_handles.h"

namespace lw::posix {

namespace {

// What failed first is what is reported; a clean-up of our own leftovers is best effort.
void removeQuietly(int directoryDescriptor, const std::string& name, int flags) noexcept {
  ::unlinkat(directoryDescriptor, name.c_str(), flags);
}

// One item directly inside the directory, never a path.
const std::string& checkedName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throwError(EINVAL);
  return name;
}

// File systems that cannot sync a directory report EINVAL: nothing more can be done.
void synchronize(int directory) {
  if (::fsync(directory) != 0 && errno != EINVAL) throwLastError();
}

// faccessat(W_OK, AT_EACCESS) of the directory itself: false for a definite refusal;
// a directory that cannot be looked at is a failure, not an answer.
bool isWritableItself(int directory) {
  if (::faccessat(directory, ".", W_OK, AT_EACCESS) == 0) return true;
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) return false;
  throwLastError();
}

// renameat2 of two names in one directory.
void renameWithFlags(int directory, const std::string& from, const std::string& to,
                     unsigned flags) {
  if (::renameat2(directory, from.c_str(), directory, to.c_str(), flags) != 0) throwLastError();
}

}  // namespace

void makeDirectoryAt(int parent, const std::string& name, std::uint32_t permissions) {
  // Created owner-only, then given its final mode: the umask may not widen or narrow
  // it, and nobody else can use it before it is right.
  if (::mkdirat(parent, name.c_str(), S_IRWXU) != 0) throwLastError();
  try {
    changeModeWithoutFollowing(parent, name, permissions);
  } catch (...) {
    removeQuietly(parent, name, AT_REMOVEDIR);
    throw;
  }
}

void writeFileAtomicallyAt(int parent, const std::string& name, std::string_view bytes,
                           std::uint32_t permissions) {
  std::string temporaryName = "." + name + ".tmp-" + randomNameSuffix();
  // O_EXCL | O_NOFOLLOW: the temporary file is always new and ours, never a planted link.
  UniqueDescriptor descriptor(::openat(parent, temporaryName.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       S_IRUSR | S_IWUSR));
  if (!descriptor.valid()) throwLastError();
  PosixWritableFile file(std::move(descriptor));
  try {
    file.write(bytes);
    file.sync();
    // The final mode is set last, so the content is private while it is written.
    if (::fchmod(file.descriptor(), permissions) != 0) throwLastError();
    file.close();
    if (::renameat(parent, temporaryName.c_str(), parent, name.c_str()) != 0) throwLastError();
  } catch (...) {
    removeQuietly(parent, temporaryName, 0);
    throw;
  }
  // The new name must reach the disk too.
  synchronize(parent);
}

void moveItemAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                const std::string& targetName) {
  if (::renameat(sourceDirectory, sourceName.c_str(), targetDirectory, targetName.c_str()) == 0)
    return;
  if (errno != EXDEV) throwLastError();

  // Across file systems: copy beside the target under a hidden temporary name, rename
  // that over the target (so replacement behaves as rename would), then remove the
  // source. Until the rename, a failure leaves the target and the source untouched.
  std::string temporaryName = "." + targetName + ".move-" + randomNameSuffix();
  // A move carries links as they are, as the rename it stands in for would.
  copyTreeAt(sourceDirectory, sourceName, targetDirectory, temporaryName, LinksInTree::recreate);
  int error = 0;
  try {
    // The copy's data must be on disk before its name replaces the target.
    synchronizeFileSystemOf(targetDirectory);
  } catch (const std::system_error& failure) {
    error = failure.code().value();
  }
  if (error == 0 &&
      ::renameat(targetDirectory, temporaryName.c_str(), targetDirectory, targetName.c_str()) != 0)
    error = errno;
  if (error != 0) {
    try {
      removeTreeAt(targetDirectory, temporaryName);
    } catch (...) {
      // The failed flush or rename is the one to report.
    }
    throwError(error);
  }
  synchronize(targetDirectory);
  removeTreeAt(sourceDirectory, sourceName);
}

}  // namespace lw::posix

namespace lw {

using posix::throwError;
using posix::throwLastError;
using posix::UniqueDescriptor;

FileStatus PosixDirectory::status() const {
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) throwLastError();
  return fileStatusFrom(status);
}

void PosixDirectory::setPermissions(std::uint32_t permissions) {
  if (::fchmod(descriptor_.get(), permissions) != 0) throwLastError();
}

bool PosixDirectory::tryLock(LockKind kind) {
  const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(descriptor_.get(), operation) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throwLastError();
  }
  return true;
}

void PosixDirectory::unlock() {
  if (::flock(descriptor_.get(), LOCK_UN) != 0) throwLastError();
}

std::vector<DirectoryEntry> PosixDirectory::list() {
  return posix::directoryEntries(descriptor_.get());
}

FileStatus PosixDirectory::itemStatus(const std::string& name) {
  struct stat status {};
  if (::fstatat(descriptor_.get(), posix::checkedName(name).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();
  return fileStatusFrom(status);
}

std::unique_ptr<Directory> PosixDirectory::openDirectory(const std::string& name) {
  return std::make_unique<PosixDirectory>(
      posix::openDirectoryAt(descriptor_.get(), posix::checkedName(name)));
}

std::unique_ptr<Directory> PosixDirectory::createDirectory(const std::string& name,
                                                           std::uint32_t permissions) {
  posix::makeDirectoryAt(descriptor_.get(), posix::checkedName(name), permissions);
  try {
    return openDirectory(name);
  } catch (...) {
    posix::removeQuietly(descriptor_.get(), name, AT_REMOVEDIR);
    throw;
  }
}

std::string PosixDirectory::createUniqueDirectory(std::string_view namePrefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = std::string(namePrefix) + posix::randomNameSuffix();
    try {
      posix::makeDirectoryAt(descriptor_.get(), posix::checkedName(name), S_IRWXU);
      return name;
    } catch (const std::system_error& error) {
      if (error.code().value() != EEXIST) throw;
    }
  }
  throwError(EEXIST);
}

std::unique_ptr<ReadableFile> PosixDirectory::openForReading(const std::string& name) {
  UniqueDescriptor file(::openat(descriptor_.get(), posix::checkedName(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) throwLastError();
  return std::make_unique<PosixReadableFile>(std::move(file));
}

void PosixDirectory::setItemPermissions(const std::string& name, std::uint32_t permissions) {
  posix::changeModeWithoutFollowing(descriptor_.get(), posix::checkedName(name), permissions);
}

void PosixDirectory::writeFileAtomically(const std::string& name, std::string_view bytes,
                                         std::uint32_t permissions) {
  posix::writeFileAtomicallyAt(descriptor_.get(), posix::checkedName(name), bytes, permissions);
}

void PosixDirectory::moveIn(const std::string& sourcePath, const std::string& name) {
  const posix::ParentAndName source = posix::splitParent(sourcePath);
  const UniqueDescriptor sourceDirectory = posix::openDirectory(source.directory);
  posix::moveItemAt(sourceDirectory.get(), source.name, descriptor_.get(),
                    posix::checkedName(name));
}

void PosixDirectory::removeTree(const std::string& name) {
  posix::removeTreeAt(descriptor_.get(), posix::checkedName(name));
}

bool PosixDirectory::isWritable() { return posix::isWritableItself(descriptor_.get()); }

void PosixDirectory::copyIn(const std::string& sourcePath, const std::string& name) {
  const posix::ParentAndName source = posix::splitParent(sourcePath);
  const UniqueDescriptor sourceDirectory = posix::openDirectory(source.directory);
  posix::copyTreeForTrustAt(sourceDirectory.get(), source.name, descriptor_.get(),
                            posix::checkedName(name));
}

void PosixDirectory::flushTree(const std::string& name) {
  posix::flushTreeAt(descriptor_.get(), posix::checkedName(name));
}

void PosixDirectory::writeBackWhile(const std::function<void()>& work) {
  posix::writeBackWhile(descriptor_.get(), work);
}

void PosixDirectory::renameWithoutReplacing(const std::string& from, const std::string& to) {
  posix::renameWithFlags(descriptor_.get(), posix::checkedName(from), posix::checkedName(to),
                         RENAME_NOREPLACE);
}

void PosixDirectory::exchangeItems(const std::string& first, const std::string& second) {
  posix::renameWithFlags(descriptor_.get(), posix::checkedName(first),
                         posix::checkedName(second), RENAME_EXCHANGE);
}

void PosixDirectory::synchronize() { posix::synchronize(descriptor_.get()); }

std::string PosixDirectory::descriptorPath() const {
  // The process's own entry by number, not /proc/self: a child resolves the path in
  // its own /proc/self, where the descriptor does not exist. The entry is a link to
  // the directory; the final "." makes it a step on the way, so that an open that
  // refuses a final link still reaches the directory.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(descriptor_.get()) +
         "/.";
}

void PosixDirectory::removeContents(unsigned threads) {
  posix::removeContentsInParallel(descriptor_.get(), threads);
}

void PosixDirectory::removeEmptyDirectory(const std::string& name, const FileIdentity& expected) {
  struct stat status {};
  if (::fstatat(descriptor_.get(), posix::checkedName(name).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();
  if (fileStatusFrom(status).identity != expected) throwError(ESTALE);
  if (::unlinkat(descriptor_.get(), name.c_str(), AT_REMOVEDIR) != 0) throwLastError();
}

void PosixDirectory::renameItem(const std::string& from, const std::string& to) {
  if (::renameat(descriptor_.get(), posix::checkedName(from).c_str(), descriptor_.get(),
                 posix::checkedName(to).c_str()) != 0)
    throwLastError();
}

}  // namespace lw
