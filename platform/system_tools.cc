#include "platform/system_tools.h"

#include "base/paths.h"

namespace lw {

InstallationLayout InstallationLayout::forExecutable(const std::string& executablePath) {
  const std::string binDirectory = paths::parent(paths::standardized(executablePath));
  return InstallationLayout{paths::parent(binDirectory)};
}

InstallationLayout InstallationLayout::forLibexecTool(const std::string& toolPath) {
  const std::string toolDirectory = paths::parent(paths::standardized(toolPath));
  return InstallationLayout{paths::parent(paths::parent(toolDirectory))};
}

std::string InstallationLayout::libexecTool(const std::string& name) const {
  return paths::join(paths::join(prefix, "libexec/lumenweaver"), name);
}

std::string InstallationLayout::codeSigningAnchors() const {
  return paths::join(prefix, "share/lumenweaver/code-signing-anchors");
}

std::string InstallationLayout::notaryAnchors() const {
  return paths::join(prefix, "share/lumenweaver/notary-anchors");
}

ToolInvocation SystemTools::listArchiveNames(const std::string& archive) const {
  return {"/usr/bin/zipinfo", {"-1", archive}};
}

ToolInvocation SystemTools::listArchiveLong(const std::string& archive) const {
  return {"/usr/bin/zipinfo", {"-l", archive}};
}

ToolInvocation SystemTools::extractArchive(const std::string& archive,
                                           const std::string& destination) const {
  // ditto -x -k --noextattr A D; unzip writes no extended attributes. -qq keeps it quiet.
  return {"/usr/bin/unzip", {"-qq", archive, "-d", destination}};
}

ToolInvocation SystemTools::listArchitectures(const std::string& executable) const {
  return {layout_.libexecTool("lipo"), {"-archs", executable}};
}

ToolInvocation SystemTools::assessWithGatekeeper(const std::string& application) const {
  return {layout_.libexecTool("spctl"),
          {"--assess", "--type", "execute", "--verbose=2", application}};
}

ToolInvocation SystemTools::openApplication(const std::string& application) const {
  return {layout_.libexecTool("open"), {"-a", application}};
}

const std::vector<std::string>& SystemTools::toolEnvironment() {
  static const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  return environment;
}

}  // namespace lw
