#pragma once
// The command-line grammar: the command word, then pairs of "--name" and value, every
// option required, no defaults, no help. Every path is absolute and valid UTF-8, and
// is kept in its standardized form (no empty, "." or ".." components, no trailing "/"),
// the only form in which anything below the parser sees it. Any
// rejection is the one error UpdaterCommandError::invalidArguments; nothing says which
// rule failed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/updater_error.h"
#include "security/installed_release.h"
#include "security/url.h"

namespace lw {

enum class UpdaterCommandError { invalidArguments };
std::string_view errorDescription(UpdaterCommandError error) noexcept;

using Arguments = std::vector<std::string>;
using OptionsMap = std::map<std::string, std::string>;

enum class RepeatedOptions { reject, lastWins };

// The shared option reader: arguments[0] must be commandWord, then name/value pairs;
// the map must end with exactly expectedCount names.
OptionsMap parseOptions(const Arguments& arguments, std::string_view commandWord,
                        std::size_t expectedCount, RepeatedOptions repeats = RepeatedOptions::reject);

// check-and-stage
struct UpdaterCommand {
  URL feedURL;
  InstalledRelease installed;
  std::string stagingDirectory;
  static UpdaterCommand parse(const Arguments& arguments);
};

// sign-manifest
struct ManifestSigningCommand {
  std::string privateKeyFile;
  std::string applicationIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string minimumSystemVersion;
  URL artifactURL;
  std::string artifactFile;
  std::string outputFile;
  static ManifestSigningCommand parse(const Arguments& arguments);
};

// prepare-install
struct PrepareInstallCommand {
  InstalledRelease installed;
  std::string stagedDirectory;
  std::string installedApplication;
  static PrepareInstallCommand parse(const Arguments& arguments);
};

// apply-install
struct ApplyInstallCommand {
  InstalledRelease installed;
  std::string stagedDirectory;
  std::string preparationDirectory;
  std::string installedApplication;
  std::int32_t parentProcessIdentifier = 0;
  std::string resultFile;
  static ApplyInstallCommand parse(const Arguments& arguments);
};

}  // namespace lw
