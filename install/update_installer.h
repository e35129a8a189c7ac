#pragma once
// Installing a staged update in two runs: prepareInstall turns a staged update into a
// verified, unpacked candidate with its record; applyInstall, after the application
// has quit, re-verifies everything and swaps the candidate in with a backup.

#include <cstdint>
#include <string>
#include <string_view>

#include "install/install_preparation_receipt.h"
#include "install/pending_removals.h"
#include "platform/platform.h"
#include "security/installed_release.h"

namespace lw {

struct PreparedUpdate {
  std::string directoryURL;    // the preparation directory
  std::string applicationURL;  // directoryURL joined with "Lumenweaver.app"
  std::string receiptURL;      // directoryURL joined with "install-preparation.json"
  std::string version;
  std::int64_t build = 0;
  bool operator==(const PreparedUpdate&) const = default;
};

namespace UpdateInstaller {

PreparedUpdate prepareInstall(Platform& platform, const std::string& stagedDirectory,
                              const InstalledRelease& release,
                              const std::string& installedApplication);

// Returns once the new application is verified in place, the previous application and
// S are out of their places (under hidden names of this run: S no longer exists), with
// those trees still to be removed; the caller removes them when nobody waits any more.
PendingRemovals applyInstall(Platform& platform, const std::string& preparationDirectory,
                             const std::string& stagedDirectory,
                             const InstalledRelease& release,
                             const std::string& installedApplication,
                             std::int32_t parentProcessIdentifier);

}  // namespace UpdateInstaller
}  // namespace lw
