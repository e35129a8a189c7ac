#include "app/command_drivers.h"
#include "app/installer_unavailable.h"

namespace lw {

std::optional<JsonObject> runApplyInstall(const Arguments& arguments, Platform&) {
  ApplyInstallCommand::parse(arguments);
  throw InstallerUnavailable();
}

}  // namespace lw
