#pragma once
// Whole-tree operations relative to open directories, so that no step ever resolves
// a path through a link planted inside the tree. Internal to platform/.

#include <string>

namespace lw::posix {

// Removes `name` inside directoryDescriptor: a file or link is unlinked (a link is never
// followed), a directory is emptied depth-first and removed. Missing is not an error.
// Directories of ours that lack owner write or search permission get it first, since
// they are about to go anyway. On failure, what was already removed stays removed.
void removeTreeAt(int directoryDescriptor, const std::string& name);

// Copies item `sourceName` of sourceDirectory to the new name `targetName` of
// targetDirectory: regular files with their permission bits (private until complete),
// directories recursively, symbolic links recreated as links with the same text.
// Other kinds fail with EOPNOTSUPP. Fails with EEXIST when targetName exists. On
// failure nothing of the copy is left behind. Data is flushed to disk before returning.
void copyTreeAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                const std::string& targetName);

}  // namespace lw::posix
