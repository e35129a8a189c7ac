#include "app/application_relaunch.h"

namespace lw {

void relaunchApplication(Platform& platform, const std::string& application) noexcept {
  try {
    const ToolInvocation launcher = platform.tools.openApplication(application);
    // The user's own application: it gets the user's environment back, not the fixed
    // one of the system tools.
    platform.processes.launchDetached(launcher.path, launcher.arguments,
                                      platform.system.startupEnvironment());
  } catch (...) {
  }
}

}  // namespace lw
