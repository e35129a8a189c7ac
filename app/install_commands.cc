#include "app/command_drivers.h"
#include "security/updater_error.h"

namespace lw {

namespace {
// The installer is not built yet: a well-formed install command fails closed, with no
// sentence of its own, after its command line has been checked.
class InstallerUnavailable final : public std::exception {
 public:
  const char* what() const noexcept override { return "installer not available"; }
};
}  // namespace

JsonObject runPrepareInstall(const Arguments& arguments, Platform&) {
  PrepareInstallCommand::parse(arguments);
  throw InstallerUnavailable();
}

std::optional<JsonObject> runApplyInstall(const Arguments& arguments, Platform&) {
  ApplyInstallCommand::parse(arguments);
  throw InstallerUnavailable();
}

}  // namespace lw
