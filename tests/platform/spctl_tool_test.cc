// The Gatekeeper stand-in of a private installation: exit 0 only for a validly
// sealed, Developer ID signed and notarized bundle, 3 for any other bundle, 2 for any
// other argument list.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::LeafVariant;

test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;
  return fixture;
}

test::ProgramRun assess(const test::PrivateInstallation& installation, const std::string& app) {
  return test::runProgram(installation.tool("spctl"),
                          {"--assess", "--type", "execute", "--verbose=2", app},
                          {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
}

struct AssessmentCase {
  const char* name;
  std::function<void(const std::string& bundle, test::PrivateInstallation&)> vary;
  int exitStatus;
};

TEST(SpctlTool, AcceptsOnlyNotarizedDeveloperIdBundles) {
  const std::string identifier = "com.lumenweaver.desktop";
  auto signAs = [&](LeafVariant variant) {
    return [=](const std::string& bundle, test::PrivateInstallation&) {
      test::signBundle(bundle, signing().identity(variant), identifier);
      test::notarizeBundle(bundle, signing().notary());
    };
  };
  const AssessmentCase cases[] = {
      {"notarized release", nullptr, 0},
      {"not notarized",
       [](const std::string& b, auto&) {
         std::filesystem::remove(b + "/Contents/_CodeSignature/Notarization");
       },
       3},
      {"signed again after notarizing: the old ticket is gone",
       [&](const std::string& b, auto&) { test::signBundle(b, signing().identity(), identifier); },
       3},
      {"ticket from another seal",
       [&](const std::string& b, auto&) {
         test::TempDirectory other;
         test::BundleContents contents;
         contents.files.emplace_back("Contents/Resources/extra", "x");
         const std::string otherBundle = test::writeBundle(other.path(), contents);
         test::signBundle(otherBundle, signing().identity(), identifier);
         test::notarizeBundle(otherBundle, signing().notary());
         std::filesystem::copy_file(otherBundle + "/Contents/_CodeSignature/Notarization",
                                    b + "/Contents/_CodeSignature/Notarization",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       3},
      {"ticket by a signer outside the notary roots",
       [&](const std::string& b, auto&) { test::notarizeBundle(b, signing().identity()); }, 3},
      {"notary root not installed",
       [](const std::string&, test::PrivateInstallation& i) {
         std::filesystem::remove(i.layout().notaryAnchors() + "/root.pem");
       },
       3},
      {"code-signing root not installed",
       [](const std::string&, test::PrivateInstallation& i) {
         std::filesystem::remove(i.layout().codeSigningAnchors() + "/root.pem");
       },
       3},
      {"roots swapped between the two directories",
       [](const std::string&, test::PrivateInstallation& i) {
         i.trustCodeSigningRoot(signing().notaryRootPem());
         i.trustNotaryRoot(signing().rootPem());
       },
       3},
      {"file changed after notarizing",
       [](const std::string& b, auto&) {
         test::writeFile(b + "/Contents/Resources/Icon.icns", "changed", 0644);
       },
       3},
      {"leaf without its marker", signAs(LeafVariant::withoutLeafMarker), 3},
      {"intermediate without its marker", signAs(LeafVariant::withoutIntermediateMarker), 3},
      {"self-signed", signAs(LeafVariant::selfSigned), 3},
      {"other team (Gatekeeper does not care)", signAs(LeafVariant::otherTeam), 0},
      {"a TLS server leaf with both markers", signAs(LeafVariant::serverAuthOnly), 3},
      {"a leaf without extended key usage", signAs(LeafVariant::withoutExtendedKeyUsage), 0},
      {"ticket by a notary whose leaf is for TLS servers only",
       [&](const std::string& b, auto&) { test::notarizeBundle(b, signing().serverAuthNotary()); },
       0},
      {"not a bundle", [](const std::string& b, auto&) { std::filesystem::remove_all(b); }, 3},
  };
  for (const AssessmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrivateInstallation installation;
    installation.trustCodeSigningRoot(signing().rootPem());
    installation.trustNotaryRoot(signing().notaryRootPem());
    test::TempDirectory directory;
    const std::string bundle = test::writeBundle(directory.path(), test::BundleContents{});
    test::signBundle(bundle, signing().identity(), identifier);
    test::notarizeBundle(bundle, signing().notary());
    if (c.vary) c.vary(bundle, installation);
    const test::ProgramRun run = assess(installation, bundle);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.standardOutput;
    EXPECT_EQ(run.standardError, "");
  }
}

TEST(SpctlTool, AnyOtherArgumentListIsAUsageError) {
  test::PrivateInstallation installation;
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"--assess", "--type", "execute", "--verbose=2"},
      {"--assess", "--type", "install", "--verbose=2", "/x.app"},
      {"--assess", "--type", "execute", "--verbose", "/x.app"},
      {"--assess", "--type", "execute", "/x.app", "--verbose=2"},
      {"-a", "-t", "execute", "--verbose=2", "/x.app"},
      {"--assess", "--type", "execute", "--verbose=2", "/x.app", "/y.app"},
  };
  for (const auto& arguments : lists) {
    const test::ProgramRun run = test::runProgram(installation.tool("spctl"), arguments);
    EXPECT_EQ(run.exitStatus, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(run.standardError, "");
  }
}

}  // namespace
}  // namespace lw
