#pragma once
// Installing a staged update in two runs: prepareInstall turns a staged update into a
// verified, unpacked candidate with its record; applyInstall, after the application
// has quit, re-verifies everything and swaps the candidate in with a backup.

#include <cstdint>
#include <string>
#include <string_view>

#include "install/pending_removals.h"
#include "platform/platform.h"
#include "security/installed_release.h"

namespace lw {

inline constexpr std::string_view preparationDirectoryPrefix = "InstallPreparation-";
inline constexpr std::string_view preparationReceiptFileName = "install-preparation.json";
inline constexpr std::int64_t maximumPreparationReceiptBytes = 1'048'576;

struct PreparedUpdate {
  std::string directoryURL;    // the preparation directory
  std::string applicationURL;  // directoryURL joined with "Lumenweaver.app"
  std::string receiptURL;      // directoryURL joined with "install-preparation.json"
  std::string version;
  std::int64_t build = 0;
  bool operator==(const PreparedUpdate&) const = default;
};

// install-preparation.json
struct InstallPreparationReceipt {
  std::int64_t schemaVersion = 1;
  std::string applicationIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string artifactSHA256;
  std::string candidateDirectoryName;
  bool operator==(const InstallPreparationReceipt&) const = default;

  std::string canonicalBytes() const;
  // Throws JsonReadError for a document without the six members of their kinds.
  static InstallPreparationReceipt decode(std::string_view bytes);
};

// The preparation directory's parent is the staged directory, its name begins with
// "InstallPreparation-", and it is a directory, not a link; else unsafePreparation.
void validatePreparationDirectory(Platform& platform, const std::string& preparationDirectory,
                                  const std::string& stagedDirectory);
// Reads install-preparation.json back: regular file, no link, at most 1 MiB, six
// members, schemaVersion 1; else unsafePreparation (a missing file: platform error).
InstallPreparationReceipt loadPreparationReceipt(Platform& platform,
                                                 const std::string& preparationDirectory);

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
