#pragma once
// Operating-system facts and randomness, behind a seam so tests can fix them.

#include <cstdint>
#include <string>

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

}  // namespace lw
