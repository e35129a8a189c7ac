// Streaming SHA-256 of a file. Reading, a copy out of the page cache, and hashing would
// take turns on one core; so a second thread reads ahead while this one hashes, and the
// hash runs at the speed of SHA-256 alone. The two share a ring of a few slots whose
// total stays within one chunk, so that is all the memory held whatever the file's
// size. read() rather than mmap: a file truncated under a mapping kills the process
// with SIGBUS, while read() just ends early. Where no thread can be had, one thread
// reads and hashes in 64 KiB pieces, each hashed while it is still in the L1/L2 cache.

#include "security/artifact_hasher.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/termination.h"
#include "security/sha256.h"

namespace lw::ArtifactHasher {

namespace {

inline constexpr std::size_t pieceBytes = 65'536;
inline constexpr std::size_t slotBytes = 262'144;
inline constexpr std::size_t slotCount = 4;
static_assert(pieceBytes <= chunkBytes && slotBytes * slotCount <= chunkBytes);

std::string hashOnOneThread(ReadableFile& file) {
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

// The reading thread fills slots in order; the hashing thread empties them in the
// same order. A slot of zero bytes is the end of the file; a read error ends the
// reading and is rethrown by the hashing side once it reaches that point.
class ReadAhead {
 public:
  explicit ReadAhead(ReadableFile& file) : file_(file), buffer_(slotBytes * slotCount) {}

  // On the reading thread.
  void read() noexcept {
    for (std::size_t slot = 0;; slot = (slot + 1) % slotCount) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ < slotCount || stopped_; });
        if (stopped_) return;
      }
      std::size_t count = 0;
      std::exception_ptr failure;
      try {
        count = fill(slot);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        sizes_[slot] = count;
        failure_ = failure;
        ++filled_;
      }
      changed_.notify_all();
      if (count == 0 || failure) return;
    }
  }

  // On the hashing thread: the next slot's bytes, empty at the end of the file.
  std::span<const std::byte> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > 0; });
    if (sizes_[hashed_] == 0 && failure_) std::rethrow_exception(failure_);
    return {buffer_.data() + hashed_ * slotBytes, sizes_[hashed_]};
  }
  // The slot next() gave is hashed and may be filled again.
  void release() {
    {
      std::lock_guard lock(mutex_);
      --filled_;
    }
    hashed_ = (hashed_ + 1) % slotCount;
    changed_.notify_all();
  }
  // Ends the reading early (a failure or a termination request on the hashing side).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Up to a slot's worth, in reads of the size the file gives; short only at the end.
  std::size_t fill(std::size_t slot) {
    std::byte* start = buffer_.data() + slot * slotBytes;
    std::size_t count = 0;
    while (count < slotBytes) {
      const std::size_t got = file_.read(std::span<std::byte>(start + count, slotBytes - count));
      if (got == 0) break;
      count += got;
    }
    return count;
  }

  ReadableFile& file_;
  std::vector<std::byte> buffer_;
  std::array<std::size_t, slotCount> sizes_{};
  std::size_t filled_ = 0;  // slots read and not yet hashed
  std::size_t hashed_ = 0;  // the slot the hashing side takes next
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

std::string sha256Hex(ReadableFile& file) {
  ReadAhead ahead(file);
  std::thread reader;
  try {
    reader = std::thread([&ahead] { ahead.read(); });
  } catch (const std::system_error&) {
    return hashOnOneThread(file);
  }
  Sha256 sha;
  try {
    while (true) {
      const std::span<const std::byte> bytes = ahead.next();
      if (bytes.empty()) break;
      Termination::throwIfRequested();
      sha.update(bytes.data(), bytes.size());
      ahead.release();
    }
  } catch (...) {
    ahead.stop();
    reader.join();
    throw;
  }
  reader.join();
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
