#pragma once
// The directory entry that an atomic write to a path replaces, and whether replacing it
// would destroy a protected file. A rename over a path replaces exactly one entry: the
// last component, not followed, inside the directory that the rest of the path reaches
// (through every link on the way). So a final symbolic link or another hard link of a
// protected file is replaced while the file keeps its bytes, and only the protected
// file's own entry, however the path reaches it, must not be.

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace lw {

class ReplacedEntry {
 public:
  // Opens the directory that standardizedPath's parent reaches; its errors (ENOENT,
  // ENOTDIR, EACCES, ...) are passed on. standardizedPath must name an item below "/".
  ReplacedEntry(FileSystem& fileSystem, const std::string& standardizedPath);

  // Whether the write would replace the entry of one of the files, each named by an
  // absolute path: its own entry, or, when that entry is a symbolic link, the entry
  // holding the file the link leads to. A file whose entry cannot be looked up now
  // cannot be replaced through this entry.
  bool replacesAnyOf(FileSystem& fileSystem, const std::vector<std::string>& files) const;

  // The opened directory and the entry's name in it: the write goes through these, so
  // it reaches the directory that was compared.
  Directory& directory() const { return *directory_; }
  const std::string& name() const { return name_; }

 private:
  bool replacesEntryOf(FileSystem& fileSystem, const std::string& file) const;

  std::unique_ptr<Directory> directory_;
  FileIdentity directoryIdentity_;
  std::string name_;
};

}  // namespace lw
