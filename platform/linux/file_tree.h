#pragma once
// Whole-tree operations relative to open directories, so that no step ever resolves
// a path through a link planted inside the tree. Internal to platform/.

#include <string>
#include <vector>

#include "platform/file_system.h"

namespace lw::posix {

// The entries of an open directory ("." and ".." left out), each with the kind of the
// entry itself. An entry removed while the directory is read is left out.
std::vector<DirectoryEntry> directoryEntries(int directoryDescriptor);

// Removes `name` inside directoryDescriptor: a file or link is unlinked (a link is never
// followed), a directory is emptied depth-first and removed. Missing is not an error.
// Directories of ours that lack owner write or search permission get it first, since
// they are about to go anyway. On failure, what was already removed stays removed.
void removeTreeAt(int directoryDescriptor, const std::string& name);
// The two steps removeTreeAt takes on each directory: give a directory of ours owner
// read, write and search permission; open a directory for removal (O_NOFOLLOW, -1 with
// errno on failure), granting the owner access first when it has none.
void makeRemovable(int directoryDescriptor);
int openDirectoryForRemoval(int directoryDescriptor, const std::string& name);

// Copies the rest of the open file source to the open file target: copy_file_range
// where the kernel can serve the pair, else read and write from the offsets reached.
void copyFileData(int source, int target);

// What a tree copy does with a symbolic link it meets: a move recreates it, as a
// rename would have carried it; a copy of a tree to be trusted refuses it (ELOOP).
enum class LinksInTree { recreate, refuse };

// Copies item `sourceName` of sourceDirectory to the new name `targetName` of
// targetDirectory: regular files with their permission bits (private until complete;
// data by copy_file_range where the kernel can, else read and write), directories
// recursively, symbolic links as `links` says. Other kinds fail with EOPNOTSUPP. Fails
// with EEXIST when targetName exists. On failure nothing of the copy is left behind.
// Nothing is flushed: the caller makes the copy durable with synchronizeFileSystemOf
// before it relies on it.
void copyTreeAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                const std::string& targetName, LinksInTree links);

// syncfs: everything written to the file system holding the directory, data and names,
// is on disk when this returns.
void synchronizeFileSystemOf(int directoryDescriptor);

}  // namespace lw::posix
