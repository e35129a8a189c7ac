// verifyApplicationBundle against the real code-signing services, lipo and spctl of a
// private installation: bundles minted, signed and notarized at test time, each row a
// release bundle varied in one way.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/verification_outcome.h"
#include "platform/posix/file_system.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/fake_system_services.h"
#include "support/mach_o_fixture.h"
#include "support/private_installation.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"
#include "support/test_platform.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::LeafVariant;
using test::VerificationOutcome;
using Case = UpdateInstallError;

// Minting a chain costs a few milliseconds; one of each for the whole program.
test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;  // team TEAMID1234
  return fixture;
}
test::CodeSigningFixture& otherSigning() {
  static test::CodeSigningFixture fixture(test::CodeSigningFixture::otherTeam());
  return fixture;
}

struct Row {
  const char* name;
  VerificationOutcome expected;
  // Before signing: the bundle's contents; none leaves the release bundle.
  std::function<void(test::BundleContents&)> contents = nullptr;
  std::function<const test::SigningIdentity&()> signer = []() -> const test::SigningIdentity& {
    return signing().identity();
  };
  std::string sealIdentifier = test::appIdentifier;
  bool notarize = true;
  std::function<const test::SigningIdentity&()> notary = []() -> const test::SigningIdentity& {
    return signing().notary();
  };
  // After signing and notarizing: a change to the files on disk.
  std::function<void(const std::string& bundle)> afterSigning = nullptr;
  bool trustRoot = true;
  bool trustNotaryRoot = true;
  std::int64_t expectedBuild = 240;
  bool gatekeeper = true;
};

VerifiedApplicationIdentity identityWith(std::int64_t build,
                                         std::string team = test::teamIdentifier) {
  return {test::appIdentifier, "2.4.0", build, std::move(team)};
}

const auto infoValue = [](const char* key, std::string element) {
  return [=](test::BundleContents& contents) { contents.infoPlist.set(key, element); };
};
const auto executable = [](std::string bytes) {
  return [=](test::BundleContents& contents) { contents.executable = bytes; };
};
const auto identityOf = [](LeafVariant variant) {
  return [=]() -> const test::SigningIdentity& { return signing().identity(variant); };
};

class BundleStandInsTest : public ::testing::Test {
 protected:
  VerificationOutcome verify(const Row& row) {
    const std::string directory = temp / std::to_string(++bundles);
    fs::create_directories(directory);
    test::BundleContents contents;
    if (row.contents) row.contents(contents);
    const std::string bundle = test::writeBundle(directory, contents);
    test::signBundle(bundle, row.signer(), row.sealIdentifier);
    if (row.notarize) test::notarizeBundle(bundle, row.notary());
    if (row.afterSigning) row.afterSigning(bundle);

    // The installation trusts what the row asks for; the services are made afresh, so
    // they read its anchors as they are now.
    const InstallationLayout layout = installation.layout();
    fs::remove(layout.codeSigningAnchors() + "/root.pem");
    fs::remove(layout.notaryAnchors() + "/root.pem");
    if (row.trustRoot) installation.trustCodeSigningRoot(signing().rootPem());
    if (row.trustNotaryRoot) installation.trustNotaryRoot(signing().notaryRootPem());
    test::TestPlatform parts{fileSystem, system};
    BundleExpectations expected{test::appIdentifier, "2.4.0", row.expectedBuild,
                                test::teamIdentifier, row.gatekeeper};
    return test::verificationOutcome(parts.platform, bundle, expected);
  }

  test::TempDirectory temp;
  test::PrivateInstallation installation;
  PosixFileSystem fileSystem;
  test::FakeSystemServices system{installation};
  int bundles = 0;
};

TEST_F(BundleStandInsTest, EachVariedBundleGetsItsVerdict) {
  using test::cpu::arm64;
  using test::cpu::i386;
  using test::cpu::x86_64;
  const std::vector<Row> rows = {
      {.name = "the release bundle, signed and notarized", .expected = identityWith(240)},
      {.name = "Gatekeeper not asked: a bundle not notarized passes",
       .expected = identityWith(240),
       .notarize = false,
       .gatekeeper = false},
      // The seal
      {.name = "a file changed after signing",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) {
             test::writeFile(b + "/Contents/Resources/Icon.icns", "icnt");
           }},
      {.name = "Info.plist changed after signing",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) {
             test::writeFile(b + "/Contents/Info.plist",
                             test::InfoPlist::release(test::appIdentifier, "2.4.0", "240")
                                 .set("LSUIElement", "<true/>")
                                 .xml());
           }},
      {.name = "an unsealed file added",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) { test::writeFile(b + "/Contents/Resources/extra", "x"); }},
      {.name = "a symbolic link added",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) {
             fs::create_symlink("Icon.icns", b + "/Contents/Resources/Alias.icns");
           }},
      {.name = "a FIFO added",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) {
             ASSERT_EQ(::mkfifo((b + "/Contents/Resources/pipe").c_str(), 0644), 0);
           }},
      {.name = "a listed file removed",
       .expected = Case::invalidCodeSignature,
       .afterSigning =
           [](const std::string& b) { fs::remove(b + "/Contents/Resources/Icon.icns"); }},
      {.name = "the seal's identifier differs from the bundle's",
       .expected = Case::invalidCodeSignature,
       .sealIdentifier = "com.lumenweaver.other"},
      // The signer
      {.name = "a self-signed signer with the expected team",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::selfSigned)},
      {.name = "a self-signed signer with another team",
       .expected = Case::wrongSigningTeam,
       .signer = []() -> const test::SigningIdentity& {
         return otherSigning().identity(LeafVariant::selfSigned);
       }},
      {.name = "a Developer ID signer of another team",
       .expected = Case::wrongSigningTeam,
       .signer = identityOf(LeafVariant::otherTeam)},
      {.name = "the leaf without its Developer ID Application marker",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::withoutLeafMarker)},
      {.name = "the intermediate without its Developer ID marker",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::withoutIntermediateMarker)},
      {.name = "a leaf without an OU",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::withoutTeam)},
      // Extended key usage: a leaf restricted to other purposes signs no code, but the
      // notary's leaf is judged by its chain alone.
      {.name = "a TLS server leaf (serverAuth only) with both markers",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::serverAuthOnly)},
      {.name = "a leaf for any extended key usage",
       .expected = identityWith(240),
       .signer = identityOf(LeafVariant::anyExtendedKeyUsage)},
      {.name = "a leaf without extended key usage",
       .expected = identityWith(240),
       .signer = identityOf(LeafVariant::withoutExtendedKeyUsage)},
      {.name = "notarized by a TLS server leaf",
       .expected = identityWith(240),
       .notary = []() -> const test::SigningIdentity& { return signing().serverAuthNotary(); }},
      {.name = "an expired leaf",
       .expected = Case::invalidCodeSignature,
       .signer = identityOf(LeafVariant::expired)},
      {.name = "the code-signing root not installed",
       .expected = Case::invalidCodeSignature,
       .trustRoot = false},
      // Gatekeeper
      {.name = "a bundle not notarized", .expected = Case::gatekeeperRejected, .notarize = false},
      {.name = "the notary root not installed",
       .expected = Case::gatekeeperRejected,
       .trustNotaryRoot = false},
      // Architectures
      {.name = "a thin arm64 executable",
       .expected = Case::unsupportedArchitecture,
       .contents = executable(test::thinMachO({arm64, 0}))},
      {.name = "a thin x86_64 executable",
       .expected = Case::unsupportedArchitecture,
       .contents = executable(test::thinMachO({x86_64, 3}))},
      {.name = "x86_64 and arm64e",
       .expected = Case::unsupportedArchitecture,
       .contents = executable(test::universalMachO({{x86_64, 3}, {arm64, 2}}))},
      {.name = "i386, x86_64 and arm64",
       .expected = identityWith(240),
       .contents = executable(test::universalMachO({{i386, 3}, {x86_64, 3}, {arm64, 0}}))},
      {.name = "an executable that is not Mach-O",
       .expected = Case::invalidApplicationBundle,
       .contents = executable("#!/bin/sh\n")},
      // The lister refuses a universal file it cannot explain, and a refusing lister is
      // an invalid bundle, as for any failing tool.
      {.name = "a universal table over slices that hold no code",
       .expected = Case::invalidApplicationBundle,
       .contents = executable(test::universalMachO(
           {{{x86_64, 3}, 4096, 32, 12}, {{arm64, 0}, 8192, 32, 12}}, {{8192 + 31, "\0"}}))},
      {.name = "a universal table whose arm64 slice holds x86_64 code",
       .expected = Case::invalidApplicationBundle,
       .contents = executable(test::universalMachO(
           {{{x86_64, 3}, 4096, 32, 12}, {{arm64, 0}, 8192, 32, 12}},
           {{4096, test::thinMachO({x86_64, 3})}, {8192, test::thinMachO({x86_64, 3})}}))},
      {.name = "no CFBundleExecutable: Contents/MacOS/Lumenweaver is listed",
       .expected = identityWith(240),
       .contents = [](test::BundleContents& c) { c.infoPlist.remove("CFBundleExecutable"); }},
      {.name = "CFBundleExecutable names a missing file",
       .expected = Case::invalidApplicationBundle,
       .contents = infoValue("CFBundleExecutable", test::plistString("Missing"))},
      // The property list, in a correctly signed and notarized bundle
      {.name = "a framework (FMWK)",
       .expected = Case::invalidApplicationBundle,
       .contents = infoValue("CFBundlePackageType", test::plistString("FMWK"))},
      {.name = "CFBundleVersion the number 42",
       .expected = identityWith(42),
       .contents = infoValue("CFBundleVersion", test::plistInteger(42)),
       .expectedBuild = 42},
      {.name = "CFBundleVersion the text +42",
       .expected = identityWith(42),
       .contents = infoValue("CFBundleVersion", test::plistString("+42")),
       .expectedBuild = 42},
      {.name = "CFBundleVersion the text -5",
       .expected = identityWith(-5),
       .contents = infoValue("CFBundleVersion", test::plistString("-5")),
       .expectedBuild = -5},
      {.name = "CFBundleVersion the text 1.2",
       .expected = Case::invalidApplicationBundle,
       .contents = infoValue("CFBundleVersion", test::plistString("1.2"))},
      {.name = "CFBundleVersion the text \" 42\"",
       .expected = Case::invalidApplicationBundle,
       .contents = infoValue("CFBundleVersion", test::plistString(" 42"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verify(row), row.expected);
  }
}

}  // namespace
}  // namespace lw
