#pragma once
// Where the program finds its stand-in tools and trust anchors, and the one table of
// the system tools it runs. Everything is found relative to the program's own
// executable (PREFIX = the parent of its directory), never through the environment or
// the current directory, so a copied installation works exactly like the original.
//
//   PREFIX/bin/LumenweaverUpdater
//   PREFIX/libexec/lumenweaver/{lipo,spctl,open}
//   PREFIX/share/lumenweaver/code-signing-anchors/*.pem
//   PREFIX/share/lumenweaver/notary-anchors/*.pem

#include <string>
#include <utility>
#include <vector>

namespace lw {

struct InstallationLayout {
  std::string prefix;
  // executablePath must be absolute: PREFIX is its directory's parent.
  static InstallationLayout forExecutable(const std::string& executablePath);
  // For a stand-in tool at PREFIX/libexec/lumenweaver/NAME (absolute path).
  static InstallationLayout forLibexecTool(const std::string& toolPath);
  std::string libexecTool(const std::string& name) const;  // PREFIX/libexec/lumenweaver/name
  std::string codeSigningAnchors() const;
  std::string notaryAnchors() const;
};

// One tool run: the absolute program path and exactly its arguments.
struct ToolInvocation {
  std::string path;
  std::vector<std::string> arguments;
  bool operator==(const ToolInvocation&) const = default;
};

// The system tools of the installer. On macOS they are the system's own; on Linux:
//
//   macOS                                        Linux
//   /usr/bin/zipinfo -1 A                        /usr/bin/zipinfo -1 A
//   /usr/bin/zipinfo -l A                        /usr/bin/zipinfo -l A
//   /usr/bin/ditto -x -k --noextattr A D         /usr/bin/unzip -qq A -d D
//   /usr/bin/lipo -archs EXE                     PREFIX/libexec/lumenweaver/lipo -archs EXE
//   /usr/sbin/spctl --assess --type execute      PREFIX/libexec/lumenweaver/spctl (same args)
//     --verbose=2 APP
//   /usr/bin/open -a APP                         PREFIX/libexec/lumenweaver/open -a APP
class SystemTools {
 public:
  explicit SystemTools(InstallationLayout layout) : layout_(std::move(layout)) {}
  ToolInvocation listArchiveNames(const std::string& archive) const;
  ToolInvocation listArchiveLong(const std::string& archive) const;
  ToolInvocation extractArchive(const std::string& archive, const std::string& destination) const;
  ToolInvocation listArchitectures(const std::string& executable) const;
  ToolInvocation assessWithGatekeeper(const std::string& application) const;
  ToolInvocation openApplication(const std::string& application) const;
  const InstallationLayout& layout() const { return layout_; }

  // The fixed environment every tool runs with (the launcher excepted): PATH and a
  // UTF-8 locale, nothing of the caller's.
  static const std::vector<std::string>& toolEnvironment();

 private:
  InstallationLayout layout_;
};

}  // namespace lw
