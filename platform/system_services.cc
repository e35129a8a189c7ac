#include "platform/system_services.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace lw {

std::string systemVersionFromKernelRelease(std::string_view release) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t position = 0;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) {
      if (position >= release.size() || release[position] != '.') break;
      ++position;
    }
    std::size_t digits = 0;
    std::int64_t value = 0;
    bool overflow = false;
    while (position < release.size() && release[position] >= '0' && release[position] <= '9') {
      std::int64_t digit = release[position] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
      ++position;
      ++digits;
    }
    // "6." or "6.x": the number that is not there stays 0, and so do the ones after it.
    if (digits == 0 || overflow) break;
    numbers[index] = value;
  }
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]);
}

void fillWithRandomBytes(std::span<std::byte> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Flags 0: block until the pool is initialised rather than return weak bytes.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::uint32_t PosixSystemServices::effectiveUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}

std::string PosixSystemServices::runningSystemVersionText() {
  struct utsname names {};
  if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category());
  return systemVersionFromKernelRelease(names.release);
}

std::string PosixSystemServices::randomUUID() {
  std::array<std::byte, 16> bytes{};
  fillWithRandomBytes(bytes);
  // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    auto value = std::to_integer<unsigned>(bytes[index]);
    text += digits[value >> 4];
    text += digits[value & 0xF];
  }
  return text;
}

}  // namespace lw
