#include "support/private_installation.h"

#include <filesystem>

namespace lw::test {
namespace {

namespace fs = std::filesystem;

void copyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

PrivateInstallation::PrivateInstallation() {
  const fs::path build = LW_BINARY_DIR;
  const fs::path root = prefix();
  for (const char* directory : {"bin", "libexec/lumenweaver",
                                "share/lumenweaver/code-signing-anchors",
                                "share/lumenweaver/notary-anchors"}) {
    fs::create_directories(root / directory);
  }
  for (const char* name : {"LumenweaverUpdater", "lumenweaver-codesign"})
    copyExecutable(build / "bin" / name, root / "bin" / name);
  for (const auto& entry : fs::directory_iterator(build / "libexec/lumenweaver"))
    copyExecutable(entry.path(), root / "libexec/lumenweaver" / entry.path().filename());
  // The directories of a real installation: readable by all, writable by the owner.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
}

std::string PrivateInstallation::binary(std::string_view name) const {
  return prefix() + "/bin/" + std::string(name);
}

std::string PrivateInstallation::tool(std::string_view name) const {
  return layout().libexecTool(std::string(name));
}

void PrivateInstallation::trustCodeSigningRoot(std::string_view pem, std::string_view fileName) {
  writeFile(layout().codeSigningAnchors() + "/" + std::string(fileName), pem, 0644);
}

void PrivateInstallation::trustNotaryRoot(std::string_view pem, std::string_view fileName) {
  writeFile(layout().notaryAnchors() + "/" + std::string(fileName), pem, 0644);
}

void PrivateInstallation::replaceTool(std::string_view name, std::string_view script) {
  const std::string path = tool(name);
  std::filesystem::remove(path);
  writeFile(path, script, 0755);
}

}  // namespace lw::test
