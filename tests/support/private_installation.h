#pragma once
// A private installation of the program in a temporary directory, as installer tests
// and the demo use one: copies of bin/LumenweaverUpdater, bin/lumenweaver-codesign and
// every file of libexec/lumenweaver/ from the build tree, and empty anchor directories
// under share/lumenweaver/ for the throwaway roots of the test. Removed at the end.
//
//   test::PrivateInstallation installation;
//   installation.trustCodeSigningRoot(signing.rootPem());
//   installation.trustNotaryRoot(signing.notaryRootPem());
//   test::runProgram(installation.program(), {...});
//   // in-process: a Platform whose tool table and anchors are the installation's
//   test::FakeSystemServices system(installation);   // support/fake_system_services.h

#include <string>
#include <string_view>

#include "platform/system_tools.h"
#include "support/temp_directory.h"

namespace lw::test {

class PrivateInstallation {
 public:
  PrivateInstallation();

  const std::string& prefix() const { return directory_.path(); }
  std::string program() const { return binary("LumenweaverUpdater"); }
  std::string binary(std::string_view name) const;  // PREFIX/bin/name
  std::string tool(std::string_view name) const;    // PREFIX/libexec/lumenweaver/name
  InstallationLayout layout() const { return InstallationLayout{prefix()}; }

  // Adds a PEM root as share/lumenweaver/{code-signing,notary}-anchors/fileName.
  void trustCodeSigningRoot(std::string_view pem, std::string_view fileName = "root.pem");
  void trustNotaryRoot(std::string_view pem, std::string_view fileName = "root.pem");
  // Replaces a tool of libexec/lumenweaver/ with an executable script (0755).
  void replaceTool(std::string_view name, std::string_view script);

 private:
  TempDirectory directory_;
};

}  // namespace lw::test
