// Streaming SHA-256 of a file. The file is read in 64 KiB pieces and each piece is
// hashed right after its read, while it is still in the L1/L2 cache: filling a whole
// 1 MiB chunk first and hashing it afterwards overflows the 512 KiB L2 cache and is
// markedly slower. So at most one piece, well inside the one-chunk bound, is held in
// memory whatever the file's size. read() rather than mmap: a file truncated under a
// mapping kills the process with SIGBUS, while read() just ends early.

#include "security/artifact_hasher.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "platform/posix/termination.h"
#include "security/sha256.h"

namespace lw::ArtifactHasher {

namespace {

inline constexpr std::size_t pieceBytes = 65'536;
static_assert(pieceBytes <= chunkBytes);

}  // namespace

std::string sha256Hex(ReadableFile& file) {
  Sha256 sha;
  alignas(64) std::array<std::byte, pieceBytes> piece;
  // A read error throws out of here with the digest unfinished: no partial value.
  // A termination request stops a long hash between two pieces.
  while (const std::size_t count = file.read(piece)) {
    Termination::throwIfRequested();
    sha.update(piece.data(), count);
  }
  return Sha256::hex(sha.finish());
}

std::unique_ptr<ReadableFile> openForHashing(FileSystem& fileSystem, const std::string& path) {
  std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::yes);
  // Checked on the open descriptor, so the item hashed is the item checked. A FIFO or
  // a device would hash whatever a writer or a driver feeds it, not a stored archive.
  const FileKind kind = file->status().kind;
  if (kind == FileKind::directory) throw std::system_error(EISDIR, std::generic_category());
  if (kind != FileKind::regular) throw std::system_error(EINVAL, std::generic_category());
  return file;
}

std::string sha256Hex(FileSystem& fileSystem, const std::string& path) {
  return sha256Hex(*openForHashing(fileSystem, path));
}

}  // namespace lw::ArtifactHasher
