#pragma once
// SHA-256 of a file as 64 lowercase hexadecimal digits. The file is read once, front
// to back; at most one chunk of chunkBytes is held in memory, never the whole file, and
// no cache is kept: every call reads the file again.

#include <cstddef>
#include <string>

#include "platform/file_system.h"

namespace lw::ArtifactHasher {

inline constexpr std::size_t chunkBytes = 1'048'576;

// Opens path for hashing, following links as any reader of the path would. A path
// that is not a regular file fails with EISDIR (a directory) or EINVAL (a FIFO, a
// device, a socket): hashing what a read happens to return is no archive's hash.
std::unique_ptr<ReadableFile> openForHashing(FileSystem& fileSystem, const std::string& path);
// Opens path (following links, as any reader of the path would) and hashes it.
// Fails with std::system_error when it cannot be opened or read; a path that is not a
// regular file (a directory, a FIFO, a device) fails rather than hashing what a read
// happens to return.
std::string sha256Hex(FileSystem& fileSystem, const std::string& path);
// Hashes an already opened and checked file from its current offset to its end. A read
// error propagates as std::system_error; no partial digest is given.
std::string sha256Hex(ReadableFile& file);

}  // namespace lw::ArtifactHasher
