#pragma once
// Sentences a release engineer can act on, for a check the installer's bundle
// verification failed. The verdict is always the installer's; these functions only
// look again at the one aspect that failed to say what is wrong and how to fix it.
// Each answers with no value when it finds nothing wrong in its aspect, so the caller
// can fall back to a plain statement of the verdict.

#include <optional>
#include <string>

#include "base/property_list.h"
#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/system_tools.h"

namespace lw::tools {

// The bundle path: absolute, named *.app, a directory and not a link.
std::optional<std::string> bundleProblem(FileSystem& fileSystem, const std::string& bundle);

// Contents/Info.plist and the keys the installer needs, in its order.
std::optional<std::string> infoPlistProblem(FileSystem& fileSystem, const std::string& bundle);

// The main executable's name relative to the bundle: Contents/MacOS/ and
// CFBundleExecutable, else "Lumenweaver".
std::string mainExecutable(const PropertyListDictionary& infoPlist);
// The main executable is there, a regular file (not a link) with an execute bit.
std::optional<std::string> executableProblem(FileSystem& fileSystem, const std::string& bundle,
                                             const std::string& executable);

// The seal, from the status of the service call that refused it; for files that
// differ from the seal, the first one found (missing, changed, not sealed, or neither a
// directory nor a regular file), relative to the bundle.
std::string sealProblem(CodeSigningStatus status, FileSystem& fileSystem,
                        const std::string& bundle);

// An anchors directory that trusts nothing: names the directory (with a final "/")
// or the file to fix. `what` is "code-signing" or "notarization".
std::optional<std::string> anchorsProblem(FileSystem& fileSystem, const std::string& directory,
                                          const std::string& what);

// Why the Developer ID requirement failed, split into the two checks the verify
// command reports: the chain to the installation's code-signing roots (with the leaf
// fit for code signing), then the markers, the signing identifier and the team's OU.
struct RequirementDiagnosis {
  std::optional<std::string> chain;
  std::optional<std::string> developerId;
};
RequirementDiagnosis requirementProblem(FileSystem& fileSystem, const InstallationLayout& layout,
                                        const std::string& bundle,
                                        const std::string& expectedIdentifier);

// Why Gatekeeper refused a bundle whose Developer ID signature passed: the ticket
// (missing, malformed, over another seal) or the notarization roots.
std::optional<std::string> notarizationProblem(FileSystem& fileSystem,
                                               const InstallationLayout& layout,
                                               const std::string& bundle);

}  // namespace lw::tools
