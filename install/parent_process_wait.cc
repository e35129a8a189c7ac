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
  while (system.monotonicNow() < deadline) {
    if (system.probeProcess(processIdentifier) == ESRCH) return;
    system.sleepFor(parentProbeInterval);
  }
  raise(UpdateInstallError::parentDidNotExit);
}

}  // namespace lw
