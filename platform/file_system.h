#pragma once
// The file-system seam. Drivers and subsystems reach the disk only through a
// FileSystem passed in by main; tests pass fakes or a ForwardingFileSystem subclass
// that overrides just the operation it wants to fail.
//
// Every operation reports failure as std::system_error (errno category) and never
// follows a final symbolic link unless its name says so.
//
// Only the steps that start from a path live here: looking at an item, reading it,
// making a directory or a file, one atomic write, removal. Work that must stay inside
// one directory (moves, copies, renames, flushes, mode changes) opens it with
// openDirectory and goes through Directory, so that no path can be re-pointed under it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/file_handles.h"

namespace lw {

struct NewFile {
  std::string path;
  std::unique_ptr<WritableFile> file;
};

enum class FollowLinks { no, yes };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // lstat: the item itself, a final symbolic link is described, not followed.
  virtual FileStatus itemStatus(const std::string& path) = 0;
  // Whether anything exists at path, following symbolic links (a dangling link: false).
  virtual bool itemExists(const std::string& path) = 0;
  // stat: the item the kernel reaches through every link of path, the final one too.
  virtual FileStatus resolvedItemStatus(const std::string& path) = 0;
  // open(O_RDONLY | O_CLOEXEC | O_NONBLOCK [| O_NOFOLLOW]); O_NONBLOCK keeps a FIFO
  // from hanging the open. A final symbolic link with FollowLinks::no fails with ELOOP.
  virtual std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                                       FollowLinks follow) = 0;
  // mkdir with exactly `permissions` (umask does not apply). Fails with EEXIST when
  // path exists. withParents creates missing parents with the same permissions and,
  // like mkdir -p, accepts a directory already at path (not a link to one) as it is:
  // a concurrent caller may just have made it. Anything else there is EEXIST.
  virtual void createDirectory(const std::string& path, std::uint32_t permissions,
                               bool withParents) = 0;
  // A new uniquely named, empty file inside directory (O_CREAT | O_EXCL | O_NOFOLLOW)
  // with exactly `permissions`, open for writing.
  virtual NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                                   std::uint32_t permissions) = 0;
  // Removes a file, or a directory with everything below it; links are removed,
  // never followed. A missing path is not an error.
  virtual void removeTree(const std::string& path) = 0;
  // Writes bytes to a new temporary file beside path created with `permissions`,
  // flushes it and renames it over path. On failure the temporary file is removed
  // and any previous file at path is untouched.
  virtual void writeFileAtomically(const std::string& path, std::string_view bytes,
                                   std::uint32_t permissions) = 0;
  // Root for a run's private temporary directories (never taken from the environment).
  virtual std::string temporaryDirectoryRoot() = 0;
  // Opens the directory at path itself for work inside it: a final link fails (ELOOP),
  // as does anything but a directory (ENOTDIR); links above it are followed, as the
  // kernel follows them. Every later step relative to it reaches this directory even
  // when its path is renamed or swapped for a link afterwards.
  virtual std::unique_ptr<Directory> openDirectory(const std::string& path) = 0;
  // The entries of a directory ("." and ".." left out, hidden ones included), in no
  // particular order. The directory is opened without following a final link (ELOOP).
  virtual std::vector<DirectoryEntry> listDirectory(const std::string& path) = 0;
};

// Forwards every call to another FileSystem; subclass it to change one operation.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  FileStatus itemStatus(const std::string& path) override { return target_.itemStatus(path); }
  bool itemExists(const std::string& path) override { return target_.itemExists(path); }
  FileStatus resolvedItemStatus(const std::string& path) override {
    return target_.resolvedItemStatus(path);
  }
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override {
    return target_.openForReading(path, follow);
  }
  void createDirectory(const std::string& path, std::uint32_t permissions,
                       bool withParents) override {
    target_.createDirectory(path, permissions, withParents);
  }
  NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                           std::uint32_t permissions) override {
    return target_.createUniqueFile(directory, namePrefix, permissions);
  }
  void removeTree(const std::string& path) override { target_.removeTree(path); }
  void writeFileAtomically(const std::string& path, std::string_view bytes,
                           std::uint32_t permissions) override {
    target_.writeFileAtomically(path, bytes, permissions);
  }
  std::string temporaryDirectoryRoot() override { return target_.temporaryDirectoryRoot(); }
  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    return target_.openDirectory(path);
  }
  std::vector<DirectoryEntry> listDirectory(const std::string& path) override {
    return target_.listDirectory(path);
  }

 protected:
  FileSystem& target_;
};

}  // namespace lw
