#include "install/parent_process_wait.h"

#include <cerrno>

#include "install/update_install_error.h"

namespace lw {

void waitForParentExit(Platform& platform, std::int32_t processIdentifier,
                       std::chrono::seconds timeout) {
  // 0 and -1 would probe our process group or every process we may signal, and 1 is
  // init: none of them is ever the application.
  if (processIdentifier < 2) raise(UpdateInstallError::invalidCommand);
  SystemServices& system = platform.system;
  const std::chrono::nanoseconds deadline = system.monotonicNow() + timeout;
  // Woken by the exit itself where the kernel can: no probe interval to wait out, and
  // a number reused by another process is not taken for the parent.
  switch (system.waitForProcessExit(processIdentifier, timeout)) {
    case ProcessExitWait::exited:
      return;
    case ProcessExitWait::stillRunning:
      raise(UpdateInstallError::parentDidNotExit);
    case ProcessExitWait::unavailable:
      break;  // probe by number until the same deadline
  }
  while (system.monotonicNow() < deadline) {
    if (system.probeProcess(processIdentifier) == ESRCH) return;
    system.sleepFor(parentProbeInterval);
  }
  raise(UpdateInstallError::parentDidNotExit);
}

}  // namespace lw
