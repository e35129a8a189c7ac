// The build tree is an installation, `cmake --install` makes the same one, and a copy
// of it works on its own: everything is found relative to each executable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/system_tools.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> installedTree = {
    "bin",
    "bin/LumenweaverUpdater",
    "bin/lumenweaver-codesign",
    "libexec",
    "libexec/lumenweaver",
    "libexec/lumenweaver/lipo",
    "libexec/lumenweaver/open",
    "libexec/lumenweaver/spctl",
    "share",
    "share/lumenweaver",
    "share/lumenweaver/code-signing-anchors",
    "share/lumenweaver/notary-anchors",
};

std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    tree.insert(fs::relative(entry.path(), root).string());
  return tree;
}

TEST(InstallationLayout, PrefixIsFoundFromTheProgramAndFromEachTool) {
  EXPECT_EQ(InstallationLayout::forExecutable("/opt/lw/bin/LumenweaverUpdater").prefix, "/opt/lw");
  EXPECT_EQ(InstallationLayout::forLibexecTool("/opt/lw/libexec/lumenweaver/spctl").prefix,
            "/opt/lw");
  const InstallationLayout layout{"/opt/lw"};
  EXPECT_EQ(layout.libexecTool("open"), "/opt/lw/libexec/lumenweaver/open");
  EXPECT_EQ(layout.codeSigningAnchors(), "/opt/lw/share/lumenweaver/code-signing-anchors");
  EXPECT_EQ(layout.notaryAnchors(), "/opt/lw/share/lumenweaver/notary-anchors");
}

TEST(InstallationLayout, BuildTreeAndCmakeInstallHoldTheSameInstallation) {
  const fs::path build = LW_BINARY_DIR;
  for (const std::string& path : installedTree) EXPECT_TRUE(fs::exists(build / path)) << path;
  for (const char* anchors : {"share/lumenweaver/code-signing-anchors", "share/lumenweaver/notary-anchors"})
    EXPECT_TRUE(fs::is_empty(build / anchors)) << anchors << ": tests must use a private installation";

  test::TempDirectory prefix;
  const test::ProgramRun install = test::runProgram(
      "/usr/bin/cmake", {"--install", build.string(), "--prefix", prefix.path()},
      {"PATH=/usr/bin:/bin"}, 300);
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
  EXPECT_EQ(treeOf(prefix.path()), installedTree);
  for (const char* tool : {"bin/LumenweaverUpdater", "bin/lumenweaver-codesign",
                           "libexec/lumenweaver/spctl"})
    EXPECT_EQ(::access((prefix / tool).c_str(), X_OK), 0) << tool;
}

// Runs a shell script in a private mount namespace where the build and source trees
// are empty: whatever the copy still needed from them would be missing.
test::ProgramRun withoutTheBuildTree(const std::string& script) {
  std::vector<std::string> unshare = {"--mount", "--propagation", "private"};
  if (::geteuid() != 0) unshare.insert(unshare.begin(), {"--user", "--map-root-user"});
  const std::string hide = "mount -t tmpfs none '" + std::string(LW_BINARY_DIR) +
                           "' && mount -t tmpfs none '" + std::string(LW_SOURCE_DIR) + "' && ";
  unshare.insert(unshare.end(), {"/bin/sh", "-c", hide + script});
  return test::runProgram("/usr/bin/unshare", unshare, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
}

TEST(InstallationLayout, ACopiedInstallationWorksWithoutTheBuildTree) {
  test::CodeSigningFixture signing;
  test::PrivateInstallation installation;
  installation.trustCodeSigningRoot(signing.rootPem());
  installation.trustNotaryRoot(signing.notaryRootPem());
  test::TempDirectory directory;
  const std::string bundle = test::writeBundle(directory.path(), test::BundleContents{});
  test::writeFile(directory / "leaf.key", signing.identity().keyPem(), 0600);
  test::writeFile(directory / "chain.pem", signing.identity().chainPem);
  test::writeFile(directory / "notary.key", signing.notary().keyPem(), 0600);
  test::writeFile(directory / "notary.pem", signing.notary().chainPem);

  const std::string codesign = "'" + installation.binary("lumenweaver-codesign") + "'";
  const std::string d = "'" + directory.path() + "'";
  const test::ProgramRun run = withoutTheBuildTree(
      "test ! -e '" + std::string(LW_BINARY_DIR) + "/bin/LumenweaverUpdater' && " +
      codesign + " sign --identity " + d + "/leaf.key --certificates " + d + "/chain.pem '" +
      bundle + "' && " + codesign + " notarize --identity " + d + "/notary.key --certificates " +
      d + "/notary.pem '" + bundle + "' && " + codesign + " verify '" + bundle + "' && '" +
      installation.tool("spctl") + "' --assess --type execute --verbose=2 '" + bundle +
      "' && '" + installation.tool("lipo") + "' -archs '" + bundle +
      "/Contents/MacOS/Lumenweaver'");
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  EXPECT_NE(run.standardOutput.find("accepted"), std::string::npos) << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("x86_64 arm64\n"), std::string::npos) << run.standardOutput;
}

}  // namespace
}  // namespace lw
