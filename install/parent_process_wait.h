#pragma once
// Waiting for the application that started apply-install to quit, so that nothing of
// it is running while its bundle is swapped.

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace lw {

inline constexpr std::chrono::seconds parentExitTimeout{30};
inline constexpr std::chrono::microseconds parentProbeInterval{200'000};

// Waits on the process itself where platform.system can (a pidfd), until it ends or the
// timeout runs out. Where it cannot, probes the process with signal 0 at once and then
// every 200 ms on the monotonic clock of platform.system until the same deadline;
// returns when the probe answers ESRCH (any other answer, EPERM included, means it is
// still there). Identifiers below 2 -> invalidCommand; still there at the deadline ->
// parentDidNotExit.
void waitForParentExit(Platform& platform, std::int32_t processIdentifier,
                       std::chrono::seconds timeout = parentExitTimeout);

}  // namespace lw
