#include "platform/system_services.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "base/decimal.h"
#include "platform/linux/descriptors.h"
#include "platform/linux/system_services.h"

namespace lw {

std::string systemVersionFromKernelRelease(std::string_view release) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t position = 0;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) {
      if (position >= release.size() || release[position] != '.') break;
      ++position;
    }
    const std::size_t start = position;
    while (position < release.size() && release[position] >= '0' && release[position] <= '9')
      ++position;
    // "6." or "6.x": the number that is not there stays 0, and so do the ones after it.
    const std::optional<std::int64_t> value =
        parseNonNegativeDecimal(release.substr(start, position - start));
    if (!value) break;
    numbers[index] = *value;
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

namespace {

std::string readOwnExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) posix::throwLastError();
  if (static_cast<std::size_t>(length) >= buffer.size()) posix::throwError(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace

std::uint32_t currentFileCreationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:\t")) continue;
    std::uint32_t mask = 0;
    const char* first = line.data() + 7;
    const char* last = line.data() + line.size();
    if (const auto [end, error] = std::from_chars(first, last, mask, 8);
        error == std::errc() && end == last && mask <= 0777)
      return mask;
    break;
  }
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

PosixSystemServices::PosixSystemServices(std::vector<std::string> startupEnvironment,
                                         std::optional<std::uint32_t> startupFileCreationMask)
    : executablePath_(readOwnExecutablePath()),
      environment_(std::move(startupEnvironment)),
      fileCreationMask_(startupFileCreationMask ? *startupFileCreationMask
                                                : currentFileCreationMask()) {}

std::chrono::nanoseconds PosixSystemServices::monotonicNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::system_clock::time_point PosixSystemServices::wallClockNow() {
  return std::chrono::system_clock::now();
}

void PosixSystemServices::sleepFor(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  struct timespec remaining {};
  remaining.tv_sec = static_cast<time_t>(duration.count() / 1'000'000);
  remaining.tv_nsec = static_cast<long>((duration.count() % 1'000'000) * 1000);
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int PosixSystemServices::probeProcess(std::int32_t processIdentifier) {
  return ::kill(static_cast<pid_t>(processIdentifier), 0) == 0 ? 0 : errno;
}

ProcessExitWait PosixSystemServices::waitForProcessExit(std::int32_t processIdentifier,
                                                        std::chrono::nanoseconds timeout) {
#ifdef SYS_pidfd_open
  // A pidfd names the process that had the identifier when it was opened: if that
  // process ends and the number is handed to another, the descriptor still reports the
  // end, where a probe by number would take the newcomer for the parent.
  posix::UniqueDescriptor process(
      static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processIdentifier), 0)));
  if (!process.valid()) return errno == ESRCH ? ProcessExitWait::exited : ProcessExitWait::unavailable;
  const std::chrono::nanoseconds deadline = monotonicNow() + timeout;
  while (true) {
    const std::chrono::nanoseconds remaining = deadline - monotonicNow();
    if (remaining <= std::chrono::nanoseconds::zero()) return ProcessExitWait::stillRunning;
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(remaining.count() % 1'000'000'000);
    struct pollfd watched {};
    watched.fd = process.get();
    watched.events = POLLIN;
    const int ready = ::ppoll(&watched, 1, &wait, nullptr);
    if (ready > 0) {
      // Readable once the process has ended; anything else is no answer.
      return (watched.revents & (POLLIN | POLLHUP)) != 0 ? ProcessExitWait::exited
                                                          : ProcessExitWait::unavailable;
    }
    if (ready < 0 && errno != EINTR) return ProcessExitWait::unavailable;
    // Timed out or interrupted: the deadline decides.
  }
#else
  (void)processIdentifier;
  (void)timeout;
  return ProcessExitWait::unavailable;
#endif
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
