// Why a hard-link copy is sound for the application placed beside the installed one:
// - The candidate lives in the staged directory of the same user who owns the installed
//   application's directory, and that user could write the installed application
//   directly anyway: sharing an inode with a file of theirs grants nobody anything.
//   Each file must therefore have exactly one link (nobody else holds a name for its
//   inode), belong to the effective user and be writable by nobody else, judged on the
//   descriptor that is then linked (through /proc/self/fd, so a name swapped after the
//   check still links the inode that was checked). With POSIX ACLs the group bits are
//   the mask, so no group or other write bit means no ACL entry can write either.
// - The copy is verified like any other after it is made, and again once in place.
// - A failed replacement unlinks only the copy's names: the candidate keeps its inodes
//   with one link each, and a retry from the same preparation finds it intact (and
//   links it again).
// - The installed application and the preparation share inodes only until the staged
//   directory is removed at the end of a successful run.
// What remains: the installed bytes are the preparation's, so a descriptor that a
// process of that same user opened for writing on a preparation file before the
// install could still write them after the final verification. A new inode (a clone or
// a copy) would not be reachable that way, so a file held open for writing anywhere is
// not linked: a read lease is granted only when no descriptor is open for writing on
// the file (a writable shared mapping keeps its descriptor's file open too). Only the
// owner or root can open one later to break our brief lease, and either could signal
// this process anyway.

#include "platform/linux/tree_copy.h"

#include <fcntl.h>
#include <linux/fs.h>  // FICLONE
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"
#include "platform/posix/file_work_queue.h"
#include "platform/posix/posix_file_handles.h"

namespace lw::posix {
namespace {

constexpr int fileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

unsigned workerThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Workers for jobs that each hold `perJob` descriptors, one job running on each worker
// and one waiting for it: workerThreads(), or fewer where the descriptor limit leaves
// less room, keeping a margin for the rest of the run. Down to none: then the walking
// thread does every job itself, as slowly as one thread but without running out.
unsigned workersWithin(std::size_t perJob) {
  constexpr std::size_t margin = 16;
  const std::size_t free = freeDescriptors();
  if (free <= margin) return 0;
  return static_cast<unsigned>(
      std::min<std::size_t>(workerThreads(), (free - margin) / (2 * perJob)));
}

// Some file of the tree may not share its inode, or links cannot be made here at all:
// the copy made so far is removed and made again by the next strategy.
struct LinksRefused {};

bool refusesLinks(int error) {
  // Another file system, the link count at its limit, a file system or policy (such as
  // protected_hardlinks) that does not allow it, no /proc to link the descriptor by.
  return error == EXDEV || error == EMLINK || error == EPERM || error == EACCES ||
         error == ENOENT || error == EOPNOTSUPP || error == ENOSYS;
}

bool refusesClones(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
         error == ENOSYS || error == EPERM;
}

bool mayShareInode(int file, const struct stat& status) {
  if (status.st_nlink != 1 || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  if (::fcntl(file, F_SETLEASE, F_RDLCK) != 0) return false;  // open for writing somewhere
  ::fcntl(file, F_SETLEASE, F_UNLCK);
  return true;
}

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
    UniqueDescriptor parent = openDirectoryAt(current.get(), "..");
    struct stat parentStatus {};
    if (::fstat(parent.get(), &parentStatus) != 0) throwLastError();
    if (sameItem(parentStatus, status)) return false;  // the root is its own parent
    current = std::move(parent);
    status = parentStatus;
  }
  return true;
}

struct FileJob {
  UniqueDescriptor source;
  UniqueDescriptor target;
  mode_t mode;
};

// The regular files of one directory, to be linked into its copy, which then gets its
// final mode (a mode without owner write would refuse the links). A whole directory
// goes to one worker: links made into one directory from several threads only queue
// for its lock.
struct LinkJob {
  UniqueDescriptor sourceDirectory;
  UniqueDescriptor targetDirectory;
  std::vector<std::string> names;
  std::optional<mode_t> finalMode;  // none for the top, which opens last
};

UniqueDescriptor duplicate(int descriptor) {
  UniqueDescriptor copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throwLastError();
  return copy;
}

// The opened file's inode gets a second name, once it has been found fit to share.
void linkOpenedFile(int source, const struct stat& status, int targetDirectory,
                    const std::string& targetName) {
  if (!mayShareInode(source, status)) throw LinksRefused{};
  const std::string opened = "/proc/self/fd/" + std::to_string(source);
  if (::linkat(AT_FDCWD, opened.c_str(), targetDirectory, targetName.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    if (refusesLinks(errno)) throw LinksRefused{};
    throwLastError();
  }
}

// On a worker thread: each file is opened without following a link and checked on its
// descriptor, as on the walking thread, before it is linked.
void linkFiles(LinkJob& job) {
  for (const std::string& name : job.names) {
    UniqueDescriptor source(::openat(job.sourceDirectory.get(), name.c_str(), fileOpenFlags));
    if (!source.valid()) throwLastError();
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) throwLastError();
    if (!S_ISREG(status.st_mode)) throwError(EOPNOTSUPP);
    linkOpenedFile(source.get(), status, job.targetDirectory.get(), name);
  }
  if (job.finalMode && ::fchmod(job.targetDirectory.get(), *job.finalMode) != 0)
    throwLastError();
}

// One attempt at the copy with one strategy. Regular files are opened and created on
// the walking thread, in tree order; their data is cloned or copied by the workers.
// Links are made by the workers, a directory's files at a time.
class TreeCopy {
 public:
  explicit TreeCopy(TreeCopyStrategy strategy)
      : strategy_(strategy),
        clones_(strategy == TreeCopyStrategy::clones),
        files_(strategy == TreeCopyStrategy::hardLinks ? 0 : workersWithin(2),
               [this](FileJob& job) { fill(job); }),
        // Its two directories and the file being linked.
        links_(strategy == TreeCopyStrategy::hardLinks ? workersWithin(3) : 0, linkFiles) {}

  // Throws LinksRefused when links were asked for and some file may not have one.
  TreeCopyStrategy run(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                       const std::string& targetName) {
    try {
      item(sourceDirectory, sourceName, targetDirectory, targetName, true);
      files_.finish();
      links_.finish();
      // The top of the copy opens to others only once everything below is complete.
      if (top_.valid() && ::fchmod(top_.get(), topMode_) != 0) throwLastError();
    } catch (...) {
      files_.abandon();  // no worker may still write below what is removed now
      links_.abandon();
      top_ = UniqueDescriptor();
      if (createdTop_) {
        try {
          removeTreeAt(targetDirectory, targetName);
        } catch (...) {
          // The failure that led here is the one to report.
        }
      }
      throw;
    }
    if (strategy_ == TreeCopyStrategy::hardLinks) return strategy_;
    return clones_ ? TreeCopyStrategy::clones : TreeCopyStrategy::copies;
  }

 private:
  // A regular file below the top is only added to `links` when its directory's files are
  // to be linked.
  void item(int sourceDirectory, const std::string& sourceName, int targetDirectory,
            const std::string& targetName, bool top, LinkJob* links = nullptr) {
    struct stat status {};
    if (::fstatat(sourceDirectory, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      throwLastError();
    if (S_ISLNK(status.st_mode)) throwError(ELOOP);
    if (S_ISREG(status.st_mode) && links != nullptr) return links->names.push_back(sourceName);
    if (S_ISREG(status.st_mode)) return file(sourceDirectory, sourceName, targetDirectory, targetName, top);
    if (S_ISDIR(status.st_mode))
      return directory(sourceDirectory, sourceName, targetDirectory, targetName, top);
    throwError(EOPNOTSUPP);
  }

  void file(int sourceDirectory, const std::string& sourceName, int targetDirectory,
            const std::string& targetName, bool top) {
    UniqueDescriptor source(::openat(sourceDirectory, sourceName.c_str(), fileOpenFlags));
    if (!source.valid()) throwLastError();
    // Whatever was opened is what gets copied; it must still be a regular file.
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) throwLastError();
    if (!S_ISREG(status.st_mode)) throwError(EOPNOTSUPP);

    if (strategy_ == TreeCopyStrategy::hardLinks) {  // a tree that is a single file
      linkOpenedFile(source.get(), status, targetDirectory, targetName);
      createdTop_ = createdTop_ || top;
      return;
    }
    UniqueDescriptor target(::openat(targetDirectory, targetName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     S_IRUSR | S_IWUSR));
    if (!target.valid()) throwLastError();
    createdTop_ = createdTop_ || top;
    files_.submit(FileJob{std::move(source), std::move(target), status.st_mode & 07777});
  }

  void directory(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                 const std::string& targetName, bool top) {
    UniqueDescriptor source = openDirectoryAt(sourceDirectory, sourceName);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) throwLastError();
    if (::mkdirat(targetDirectory, targetName.c_str(), S_IRWXU) != 0) throwLastError();
    createdTop_ = createdTop_ || top;
    UniqueDescriptor target = openDirectoryAt(targetDirectory, targetName);
    // Owner-only, whatever the umask made of it, until its entries are in place.
    if (::fchmod(target.get(), S_IRWXU) != 0) throwLastError();
    // Its descriptors are taken only when it is handed over: the walk below holds no
    // more of them than its depth needs.
    std::optional<LinkJob> links;
    if (strategy_ == TreeCopyStrategy::hardLinks) links.emplace();
    for (const DirectoryEntry& entry : directoryEntries(source.get()))
      item(source.get(), entry.name, target.get(), entry.name, false, links ? &*links : nullptr);
    // Files below may still be filling: they are written through their descriptors,
    // and stay 0600 until they are complete. Links still to be made: the worker that
    // makes them sets the mode afterwards.
    const mode_t mode = status.st_mode & 07777;
    const bool linksToMake = links && !links->names.empty();
    if (linksToMake) {
      links->sourceDirectory = duplicate(source.get());
      links->targetDirectory = duplicate(target.get());
      if (!top) links->finalMode = mode;
    }
    if (top) {
      top_ = std::move(target);
      topMode_ = mode;
    } else if (!linksToMake && ::fchmod(target.get(), mode) != 0) {
      throwLastError();
    }
    if (linksToMake) links_.submit(std::move(*links));
  }

  // On a worker thread: the data of one new file, then its final mode.
  void fill(FileJob& job) {
    bool cloned = false;
    if (clones_.load(std::memory_order_relaxed)) {
      cloned = ::ioctl(job.target.get(), FICLONE, job.source.get()) == 0;
      if (!cloned) {
        if (!refusesClones(errno)) throwLastError();
        clones_ = false;  // this file system shares no extents: copy from now on
      }
    }
    if (!cloned) copyFileData(job.source.get(), job.target.get());
    if (::fchmod(job.target.get(), job.mode) != 0) throwLastError();
    job.target.close();
  }

  const TreeCopyStrategy strategy_;
  std::atomic<bool> clones_;
  bool createdTop_ = false;
  UniqueDescriptor top_;
  mode_t topMode_ = 0;
  // Last: their workers stop before the members they use.
  FileWorkQueue<FileJob> files_;
  FileWorkQueue<LinkJob> links_;
};

struct FlushJob {
  UniqueDescriptor item;
  bool directory;
};

void flushOne(FlushJob& job) {
  const int result = job.directory ? ::fsync(job.item.get()) : ::fdatasync(job.item.get());
  // File systems that cannot sync report EINVAL, read-only ones hold nothing unwritten.
  if (result != 0 && errno != EINVAL && errno != EROFS) throwLastError();
}

void flushItem(int directoryDescriptor, const std::string& name, FileKind kind,
               FileWorkQueue<FlushJob>& flushes) {
  if (kind == FileKind::regular) {
    UniqueDescriptor file(::openat(directoryDescriptor, name.c_str(), fileOpenFlags));
    if (!file.valid()) throwLastError();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throwLastError();
    if (S_ISREG(status.st_mode)) flushes.submit(FlushJob{std::move(file), false});
    return;
  }
  if (kind != FileKind::directory) return;  // a link or special file holds no data of ours
  UniqueDescriptor directory = openDirectoryAt(directoryDescriptor, name);
  for (const DirectoryEntry& entry : directoryEntries(directory.get()))
    flushItem(directory.get(), entry.name, entry.kind, flushes);
  flushes.submit(FlushJob{std::move(directory), true});
}

}  // namespace

TreeCopyStrategy copyTreeForTrustAt(int sourceDirectory, const std::string& sourceName,
                                    int targetDirectory, const std::string& targetName,
                                    TreeCopyStrategy first) {
  struct stat status {};
  if (::fstatat(sourceDirectory, sourceName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();
  // rename() refuses to move a directory into itself with EINVAL; so does the copy.
  if (S_ISDIR(status.st_mode) && isWithin(targetDirectory, status)) throwError(EINVAL);
  try {
    return TreeCopy(first).run(sourceDirectory, sourceName, targetDirectory, targetName);
  } catch (const LinksRefused&) {
    // Undone already; the whole tree goes the next way.
    return TreeCopy(TreeCopyStrategy::clones)
        .run(sourceDirectory, sourceName, targetDirectory, targetName);
  }
}

void flushTreeAt(int directoryDescriptor, const std::string& name) {
  struct stat status {};
  if (::fstatat(directoryDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    throwLastError();
  // Only a tree of ours is flushed: a link in its place is no such tree.
  if (S_ISLNK(status.st_mode)) throwError(ELOOP);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) throwError(EOPNOTSUPP);
  {
    // Many flushes waiting at once let the file system write them back together.
    FileWorkQueue<FlushJob> flushes(workersWithin(1), flushOne);
    flushItem(directoryDescriptor, name, fileStatusFrom(status).kind, flushes);
    flushes.finish();
  }
  FlushJob parent{UniqueDescriptor(::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 0)), true};
  if (!parent.item.valid()) throwLastError();
  flushOne(parent);
}

}  // namespace lw::posix
