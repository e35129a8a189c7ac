#include "app/application_relaunch.h"

namespace lw {

void relaunchApplication(Platform& platform, const std::string& application) noexcept {
  try {
    const ToolInvocation launcher = platform.tools.openApplication(application);
    // The user's own application: it gets the user's environment and file-creation
    // mask back, not the fixed environment of the system tools or our private mask.
    // The launcher passes both on to the application.
    platform.processes.launchDetachedWithFileCreationMask(
        launcher.path, launcher.arguments, platform.system.startupEnvironment(),
        platform.system.startupFileCreationMask());
  } catch (...) {
  }
}

}  // namespace lw
