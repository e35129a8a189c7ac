#include "support/apply_install_line.h"

namespace lw::test {

std::vector<std::string> applyInstallLine(const ApplyInstallOptions& options) {
  return {"apply-install",
          "--public-key",
          options.publicKey,
          "--app-identifier",
          options.applicationIdentifier,
          "--current-version",
          options.currentVersion,
          "--current-build",
          options.currentBuild,
          "--staged-directory",
          options.stagedDirectory,
          "--preparation-directory",
          options.preparationDirectory,
          "--installed-app",
          options.installedApp,
          "--parent-pid",
          options.parentPid,
          "--result-file",
          options.resultFile};
}

}  // namespace lw::test
