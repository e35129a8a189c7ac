#pragma once
// The copy of a tree that is about to be trusted (an application placed beside the one
// it replaces), made as cheaply as the file system allows, and the flush that makes
// exactly that tree durable. Internal to platform/.

#include <string>

namespace lw::posix {

// How the files of a copy got their data, cheapest first. Directories are always new.
enum class TreeCopyStrategy {
  hardLinks,  // each file a new link to the source's inode
  clones,     // each file a new inode sharing the source's extents (FICLONE)
  copies,     // each file a new inode with its bytes copied, on several threads
};

// Copies item `sourceName` of sourceDirectory to the new name `targetName` of
// targetDirectory: directories with their permission bits, regular files by the first
// strategy from `first` on that this tree and file system allow. A symbolic link
// anywhere fails with ELOOP, a FIFO, socket or device with EOPNOTSUPP, an existing
// targetName with EEXIST, a directory copied into itself with EINVAL. Every file is
// opened without following links and judged on its descriptor. The copy stays private
// (its top directory 0700, files 0600) until complete. On failure nothing of the copy
// is left. Nothing is flushed: see flushTreeAt. Returns the strategy that was used.
TreeCopyStrategy copyTreeForTrustAt(int sourceDirectory, const std::string& sourceName,
                                    int targetDirectory, const std::string& targetName,
                                    TreeCopyStrategy first = TreeCopyStrategy::hardLinks);

// Makes the tree at `name` inside directoryDescriptor durable, and nothing else of the
// file system: fdatasync of every regular file, fsync of each of its directories, then
// fsync of directoryDescriptor itself (its entry for `name`). Links are never followed
// and other kinds never opened. The first failure is thrown.
void flushTreeAt(int directoryDescriptor, const std::string& name);

}  // namespace lw::posix
