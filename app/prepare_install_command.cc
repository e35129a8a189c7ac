// prepare-install: parse, prepare, answer. The answer is built only from the returned
// preparation, so a printed success always names a complete, verified candidate.

#include "app/command_drivers.h"
#include "install/interrupted_replacement_recovery.h"
#include "install/update_installer.h"

namespace lw {

JsonObject runPrepareInstall(const Arguments& arguments, Platform& platform) {
  const PrepareInstallCommand command = PrepareInstallCommand::parse(arguments);
  // A run killed between its two renames left no application at I: that comes first.
  UpdateInstaller::recoverInterruptedReplacement(platform, command.installedApplication,
                                                 command.installed.applicationIdentifier);
  const PreparedUpdate prepared = UpdateInstaller::prepareInstall(
      platform, command.stagedDirectory, command.installed, command.installedApplication);

  // InstallPreparationResponse; written only on success, with every member.
  JsonObject response = JsonObject::object();
  response["build"] = prepared.build;
  response["message"] = "The signed update is verified and ready to install.";
  response["outcome"] = "prepared";
  response["preparationDirectoryPath"] = prepared.directoryURL;
  response["version"] = prepared.version;
  return response;
}

}  // namespace lw
