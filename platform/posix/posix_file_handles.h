#pragma once
// The POSIX files behind ReadableFile and WritableFile: each owns one descriptor
// (through posix::UniqueDescriptor) and closes it with its last owner.

#include <sys/stat.h>

#include "platform/file_handles.h"
#include "platform/linux/descriptors.h"

namespace lw {

// The kind, permission bits, owner, size and identity of a stat result.
FileStatus fileStatusFrom(const struct stat& status);

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(posix::UniqueDescriptor descriptor) noexcept
      : descriptor_(std::move(descriptor)) {}
  FileStatus status() const override;
  std::size_t read(std::span<std::byte> buffer) override;
  void close() override;
  int descriptor() const noexcept { return descriptor_.get(); }

 private:
  posix::UniqueDescriptor descriptor_;
};

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(posix::UniqueDescriptor descriptor) noexcept
      : descriptor_(std::move(descriptor)) {}
  FileStatus status() const override;
  void write(std::string_view bytes) override;
  void sync() override;
  void close() override;
  int descriptor() const noexcept { return descriptor_.get(); }

 private:
  posix::UniqueDescriptor descriptor_;
};

}  // namespace lw
