#include "app/command_drivers.h"
#include "app/installer_unavailable.h"

namespace lw {

JsonObject runPrepareInstall(const Arguments& arguments, Platform&) {
  PrepareInstallCommand::parse(arguments);
  throw InstallerUnavailable();
}

}  // namespace lw
