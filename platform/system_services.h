#pragma once
// Operating-system facts and randomness, behind a seam so tests can fix them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lw {

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual std::uint32_t effectiveUserId() = 0;
  // The running system's version as "major.minor.patch" in decimal.
  virtual std::string runningSystemVersionText() = 0;
  // A random (version 4) UUID in its 36-character upper-case form.
  virtual std::string randomUUID() = 0;
};

class PosixSystemServices final : public SystemServices {
 public:
  std::uint32_t effectiveUserId() override;
  // The first three numbers of the kernel release (uname), missing ones as 0.
  std::string runningSystemVersionText() override;
  std::string randomUUID() override;
};

// "6.1.0-18-amd64" -> "6.1.0", "5.15" -> "5.15.0", "" -> "0.0.0": the leading
// dot-separated decimal numbers of a kernel release, always three, without leading
// zeros. A number too large for int64 ends the parse (it and the rest count as 0).
std::string systemVersionFromKernelRelease(std::string_view release);

// Fills bytes from the kernel's random source (getrandom); throws std::system_error.
void fillWithRandomBytes(std::span<std::byte> bytes);

}  // namespace lw
