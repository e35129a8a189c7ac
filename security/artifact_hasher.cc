// Streaming SHA-256 of a file. Each 1,048,576-byte chunk is read in 64 KiB pieces and
// every piece is hashed right after its read, while it is still in the L1/L2 cache:
// reading a whole 1 MiB chunk first and hashing it afterwards overflows the L2 cache
// and runs about a third slower. Memory stays at one piece buffer whatever the file's
// size. read() rather than mmap: a file truncated under a mapping would kill the
// process with SIGBUS, while read() just ends early.

#include "security/artifact_hasher.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

#include "security/sha256.h"

namespace lw::ArtifactHasher {

namespace {

inline constexpr std::size_t pieceBytes = 65'536;
static_assert(chunkBytes % pieceBytes == 0);

// Feeds up to one chunk into sha; returns the number of bytes read (0 at the end).
std::size_t hashChunk(ReadableFile& file, Sha256& sha, std::span<std::byte> piece) {
  std::size_t chunkRead = 0;
  while (chunkRead < chunkBytes) {
    const std::size_t count = file.read(piece);
    if (count == 0) break;
    sha.update(piece.data(), count);
    chunkRead += count;
  }
  return chunkRead;
}

}  // namespace

std::string sha256Hex(ReadableFile& file) {
  Sha256 sha;
  alignas(64) std::array<std::byte, pieceBytes> piece;
  while (hashChunk(file, sha, piece) != 0) {
  }
  return Sha256::hex(sha.finish());
}

std::string sha256Hex(FileSystem& fileSystem, const std::string& path) {
  ReadableFile file = fileSystem.openForReading(path, FollowLinks::yes);
  // Checked on the open descriptor, so the item hashed is the item checked. A FIFO or
  // device would hash whatever a writer or driver feeds it, not a stored archive.
  const FileKind kind = file.status().kind;
  if (kind == FileKind::directory) throw std::system_error(EISDIR, std::generic_category());
  if (kind != FileKind::regular) throw std::system_error(EINVAL, std::generic_category());
  return sha256Hex(file);
}

}  // namespace lw::ArtifactHasher
