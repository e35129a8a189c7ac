#pragma once
// Open files as interfaces. The file system hands them out as std::unique_ptr; the
// POSIX ones own a descriptor, and tests wrap them (ForwardingReadableFile,
// ForwardingWritableFile) to fail one read or one write halfway through a file.
//
// Every operation reports failure as std::system_error (errno category). After
// close(), every other operation fails with EBADF.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lw {

enum class FileKind { regular, directory, symbolicLink, other };

// Which item a name reaches: two names reach the same file exactly when these agree.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What lstat/fstat report about one item.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint32_t permissions = 0;  // mode & 07777
  std::uint32_t ownerUserId = 0;
  std::int64_t size = 0;
  FileIdentity identity;
};

// An open file for reading. Checks made on it (status) describe exactly the item that
// is read, so nothing can be swapped in between.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual FileStatus status() const = 0;  // fstat
  // Reads up to buffer.size() bytes; 0 at the end of the file. Retries EINTR.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
  virtual void close() = 0;

  // Reads the rest of the file through read(); throws std::system_error(EFBIG) past
  // maximumBytes.
  std::string readAll(std::size_t maximumBytes);
};

// An open file for writing, one that this run created.
class WritableFile {
 public:
  virtual ~WritableFile() = default;      // closes, ignoring errors; call close() to see them
  virtual FileStatus status() const = 0;  // fstat
  // Writes all of bytes, retrying short writes and EINTR.
  virtual void write(std::string_view bytes) = 0;
  // fsync: the bytes written so far reach the disk.
  virtual void sync() = 0;
  // A failed close of a written file is a failed write, so it is reported.
  virtual void close() = 0;
};

// Forward every call to a file they own; subclass them to change one call.
class ForwardingReadableFile : public ReadableFile {
 public:
  explicit ForwardingReadableFile(std::unique_ptr<ReadableFile> target)
      : target_(std::move(target)) {}
  FileStatus status() const override { return target_->status(); }
  std::size_t read(std::span<std::byte> buffer) override { return target_->read(buffer); }
  void close() override { target_->close(); }

 protected:
  std::unique_ptr<ReadableFile> target_;
};

class ForwardingWritableFile : public WritableFile {
 public:
  explicit ForwardingWritableFile(std::unique_ptr<WritableFile> target)
      : target_(std::move(target)) {}
  FileStatus status() const override { return target_->status(); }
  void write(std::string_view bytes) override { target_->write(bytes); }
  void sync() override { target_->sync(); }
  void close() override { target_->close(); }

 protected:
  std::unique_ptr<WritableFile> target_;
};

}  // namespace lw
