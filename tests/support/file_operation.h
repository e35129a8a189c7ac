#pragma once
// The operations of the file-system seam, of the directories and of the files it opens,
// named, so that a test can fail one of them or assert the order in which they ran.

#include <ostream>
#include <string>
#include <string_view>

namespace lw::test {

enum class FileOperation {
  // Calls of FileSystem and of Directory. A Directory call counts as the one named
  // like it, with the item's full path: moveIn as moveItem, copyIn as copyTree,
  // setItemPermissions as setPermissions, flushTree and synchronize as
  // synchronizeDirectory.
  itemStatus,
  itemExists,
  openForReading,
  createDirectory,
  createUniqueDirectory,
  createUniqueFile,
  setPermissions,
  moveItem,
  removeTree,
  writeFileAtomically,
  temporaryDirectoryRoot,
  listDirectory,
  copyTree,
  isWritable,
  renameWithoutReplacing,
  exchangeItems,
  synchronizeDirectory,
  openDirectory,
  // Directory only
  lockDirectory,
  removeContents,
  removeEmptyDirectory,
  renameItem,
  // ReadableFile and WritableFile
  fileStatus,
  read,
  write,
  sync,
  close,
};

std::string_view operationName(FileOperation operation);

// Whether the operation changes what is on disk: creates, moves, removes, rewrites or
// changes the mode of an item. These are the steps a crash test kills at and a
// recording lists. Writes through an open file are not steps: a download makes
// thousands of them; fail one with FileOperation::write instead.
bool isMutatingStep(FileOperation operation);

inline std::ostream& operator<<(std::ostream& out, FileOperation operation) {
  return out << operationName(operation);
}

// One call as a recording lists it: the operation, its paths ("" when it has fewer)
// and the errno it failed with (0: it succeeded).
struct FileStep {
  FileOperation operation;
  std::string path{};
  std::string otherPath{};
  int error = 0;
  bool operator==(const FileStep&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileStep& step);

}  // namespace lw::test
