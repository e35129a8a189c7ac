// lumenweaver-codesign verify of a private installation against the installer's own
// verdict: on every varied bundle it says "valid" exactly when verifyApplicationBundle,
// called as prepare-install calls it on a candidate, accepts, and otherwise names the
// check that failed with a reason a release engineer can act on. With --archive it
// judges a release archive as prepare-install does and leaves nothing unpacked behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/verification_outcome.h"
#include "platform/posix/file_system.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/fake_system_services.h"
#include "support/isolation.h"
#include "support/mach_o_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"
#include "support/test_archive.h"
#include "support/test_identity.h"
#include "support/test_platform.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::LeafVariant;

test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;  // team TEAMID1234
  return fixture;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The scratch directories verify makes for archives (in the test's own /tmp).
std::set<std::string> scratchDirectories() {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator("/tmp"))
    if (entry.path().filename().string().starts_with("lumenweaver-verify-"))
      found.insert(entry.path().string());
  return found;
}

// Checks the report's shape: every line "name: ok...", "name: not checked" or the one
// "name: FAILED: reason"; checks after the failed one not checked; the last line the
// verdict. Gives the failed check's line without its name, or "" when there is none.
std::string failedLine(const std::vector<std::string>& lines, const std::string& target) {
  std::string failed;
  bool afterFailure = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool ok = line.find(": ok") != std::string::npos;
    const bool notChecked = line.ends_with(": not checked");
    const bool isFailure = line.find(": FAILED: ") != std::string::npos;
    EXPECT_TRUE(ok || notChecked || isFailure) << line;
    if (afterFailure && !line.starts_with("requirement")) {
      EXPECT_TRUE(notChecked) << line;
    }
    if (isFailure) {
      EXPECT_EQ(failed, "") << "a second failure: " << line;
      failed = line;
      afterFailure = true;
    }
  }
  if (!failed.empty()) {
    const std::string name = failed.substr(0, failed.find(": FAILED: "));
    const std::string reason = failed.substr(failed.find(": FAILED: ") + 10);
    EXPECT_EQ(lines.back(), target + ": invalid: " + name + ": " + reason);
  }
  return failed;
}

class CodesignVerifyTest : public ::testing::Test {
 protected:
  CodesignVerifyTest() { trustTheRoots(); }

  void trustTheRoots() {
    for (const std::string& directory :
         {installation.layout().codeSigningAnchors(), installation.layout().notaryAnchors()})
      for (const auto& entry : fs::directory_iterator(directory)) fs::remove(entry.path());
    installation.trustCodeSigningRoot(signing().rootPem());
    installation.trustNotaryRoot(signing().notaryRootPem());
  }

  test::ProgramRun codesign(const std::vector<std::string>& arguments) const {
    return test::runProgram(installation.binary("lumenweaver-codesign"), arguments);
  }

  std::string prefix() const { return installation.prefix(); }

  test::TempDirectory temp;
  test::PrivateInstallation installation;
  PosixFileSystem fileSystem;
  test::FakeSystemServices system{installation};
  int bundles = 0;
};

// Archive checks unpack into /tmp: a tmpfs of this test process alone there, made
// before the scene, so what a run leaves behind is seen and nothing else is.
struct PrivateTmp {
  test::PrivateTemporaryRoot root{256u << 20};
};
class CodesignVerifyArchiveTest : private PrivateTmp, public CodesignVerifyTest {};

struct Row {
  const char* name;
  const char* failedCheck;  // null: valid
  std::string reason;       // part of the failed check's reason; PREFIX stands for the prefix
  std::function<void(test::BundleContents&)> contents = nullptr;
  LeafVariant signer = LeafVariant::developerId;
  std::string sealIdentifier = test::appIdentifier;
  bool sign = true;
  bool notarize = true;
  std::function<void(const std::string& bundle, test::PrivateInstallation&)> after = nullptr;
  std::vector<std::string> options = {};
};

const auto executable = [](std::string bytes) {
  return [=](test::BundleContents& contents) { contents.executable = bytes; };
};
const auto infoValue = [](const char* key, std::string element) {
  return [=](test::BundleContents& contents) { contents.infoPlist.set(key, element); };
};

// The expectations the options stand for, as the installer takes them.
BundleExpectations expectationsOf(const std::vector<std::string>& options) {
  BundleExpectations expected{test::appIdentifier, std::nullopt, std::nullopt, std::nullopt, true};
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == "--identifier") expected.bundleIdentifier = options[i + 1];
    if (options[i] == "--team") expected.teamIdentifier = options[i + 1];
    if (options[i] == "--version") expected.version = options[i + 1];
    if (options[i] == "--build") expected.build = std::stoll(options[i + 1]);
  }
  return expected;
}

TEST_F(CodesignVerifyTest, SaysValidExactlyWhenTheInstallerAcceptsAndNamesWhatFailed) {
  using test::cpu::arm64;
  using test::cpu::x86_64;
  const std::vector<Row> rows = {
      {.name = "the release, signed and notarized", .failedCheck = nullptr, .reason = {}},
      {.name = "every expectation given and met",
       .failedCheck = nullptr,
       .reason = {},
       .options = {"--identifier", test::appIdentifier, "--team", test::teamIdentifier, "--version",
                   "2.4.0", "--build", "240"}},
      // The installation's roots
      {.name = "no code-signing root installed",
       .failedCheck = "chain to the code-signing roots",
       .reason = "this installation trusts no code-signing root: add yours to "
                 "PREFIX/share/lumenweaver/code-signing-anchors/",
       .after =
           [](const std::string&, test::PrivateInstallation& i) {
             fs::remove(i.layout().codeSigningAnchors() + "/root.pem");
           }},
      {.name = "a broken .pem beside the code-signing root",
       .failedCheck = "chain to the code-signing roots",
       .reason = "PREFIX/share/lumenweaver/code-signing-anchors/broken.pem is not a regular file "
                 "of PEM certificates",
       .after =
           [](const std::string&, test::PrivateInstallation& i) {
             test::writeFile(i.layout().codeSigningAnchors() + "/broken.pem", "not PEM", 0644);
           }},
      {.name = "no notarization root installed",
       .failedCheck = "Gatekeeper and notarization",
       .reason = "this installation trusts no notarization root: add yours to "
                 "PREFIX/share/lumenweaver/notary-anchors/",
       .after =
           [](const std::string&, test::PrivateInstallation& i) {
             fs::remove(i.layout().notaryAnchors() + "/root.pem");
           }},
      {.name = "never notarized",
       .failedCheck = "Gatekeeper and notarization",
       .reason = "not notarized: run lumenweaver-codesign notarize",
       .notarize = false},
      // The main executable
      {.name = "a shell script as the main executable",
       .failedCheck = "architectures",
       .reason = "Contents/MacOS/Lumenweaver is not a Mach-O executable that "
                 "PREFIX/libexec/lumenweaver/lipo can read",
       .contents = executable("#!/bin/sh\necho x86_64 arm64\n")},
      {.name = "a thin x86_64 executable",
       .failedCheck = "architectures",
       .reason =
           "Contents/MacOS/Lumenweaver is not a universal Mach-O executable: it has x86_64 only",
       .contents = executable(test::thinMachO({x86_64, 3}))},
      {.name = "a universal table over slices that hold no code",
       .failedCheck = "architectures",
       .reason = "is not a Mach-O executable",
       .contents = executable(test::universalMachO(
           {{{x86_64, 3}, 4096, 32, 12}, {{arm64, 0}, 8192, 32, 12}}, {{8192 + 31, "\0"}}))},
      {.name = "CFBundleExecutable names a missing file",
       .failedCheck = "architectures",
       .reason = "Contents/MacOS/Missing does not exist",
       .contents = infoValue("CFBundleExecutable", test::plistString("Missing"))},
      // The seal and the signature
      {.name = "never signed",
       .failedCheck = "seal",
       .reason = "not signed",
       .sign = false,
       .notarize = false},
      {.name = "a file changed after signing",
       .failedCheck = "seal",
       .reason =
           "its files differ from the seal: Contents/Resources/Icon.icns changed after signing",
       .after =
           [](const std::string& b, auto&) {
             test::writeFile(b + "/Contents/Resources/Icon.icns", "changed", 0644);
           }},
      {.name = "a sealed file removed",
       .failedCheck = "seal",
       .reason = "its files differ from the seal: Contents/Resources/Icon.icns is missing",
       .after = [](const std::string& b,
                   auto&) { fs::remove(b + "/Contents/Resources/Icon.icns"); }},
      {.name = "a file added after signing",
       .failedCheck = "seal",
       .reason = "its files differ from the seal: Contents/Resources/extra is not in the seal",
       .after = [](const std::string& b,
                   auto&) { test::writeFile(b + "/Contents/Resources/extra", "x", 0644); }},
      {.name = "a symbolic link added after signing",
       .failedCheck = "seal",
       .reason = "its files differ from the seal: Contents/Resources/alias is a symbolic link",
       .after = [](const std::string& b,
                   auto&) { fs::create_symlink("Icon.icns", b + "/Contents/Resources/alias"); }},
      {.name = "a TLS server leaf (serverAuth only)",
       .failedCheck = "chain to the code-signing roots",
       .reason = "extended key usage does not allow code signing",
       .signer = LeafVariant::serverAuthOnly},
      {.name = "an expired leaf",
       .failedCheck = "chain to the code-signing roots",
       .reason = "certificate has expired",
       .signer = LeafVariant::expired},
      {.name = "a self-signed leaf",
       .failedCheck = "chain to the code-signing roots",
       .reason = "does not chain to a root in PREFIX/share/lumenweaver/code-signing-anchors/",
       .signer = LeafVariant::selfSigned},
      {.name = "the leaf without its marker",
       .failedCheck = "Developer ID markers and identifier",
       .reason = "lacks the Developer ID Application marker extension 1.2.840.113635.100.6.1.13",
       .signer = LeafVariant::withoutLeafMarker},
      {.name = "the intermediate without its marker",
       .failedCheck = "Developer ID markers and identifier",
       .reason = "lacks the Developer ID marker extension 1.2.840.113635.100.6.2.6",
       .signer = LeafVariant::withoutIntermediateMarker},
      {.name = "sealed under another signing identifier",
       .failedCheck = "Developer ID markers and identifier",
       .reason = "the seal's signing identifier is \"org.example.other\"",
       .sealIdentifier = "org.example.other"},
      {.name = "a leaf without an OU",
       .failedCheck = "signing team",
       .reason = "no organizational unit (OU)",
       .signer = LeafVariant::withoutTeam},
      // Expectations
      {.name = "--team of another team",
       .failedCheck = "signing team",
       .reason =
           "signed by team TEAMID1234 (the signing certificate's OU), --team expects OTHERTEAM9",
       .options = {"--team", "OTHERTEAM9"}},
      {.name = "--identifier of another application",
       .failedCheck = "identity",
       .reason = "CFBundleIdentifier is \"com.lumenweaver.desktop\", --identifier expects "
                 "\"org.example.other\"",
       .options = {"--identifier", "org.example.other"}},
      {.name = "--version of another release",
       .failedCheck = "identity",
       .reason = "CFBundleShortVersionString is \"2.4.0\", --version expects \"2.5.0\"",
       .options = {"--version", "2.5.0"}},
      {.name = "--build of another release",
       .failedCheck = "identity",
       .reason = "CFBundleVersion is 240, --build expects 7",
       .options = {"--version", "2.4.0", "--build", "7"}},
      // The property list
      {.name = "a framework (FMWK)",
       .failedCheck = "Info.plist",
       .reason = "CFBundlePackageType must be the string APPL (it is \"FMWK\")",
       .contents = infoValue("CFBundlePackageType", test::plistString("FMWK"))},
      {.name = "CFBundleVersion 1.2",
       .failedCheck = "Info.plist",
       .reason = "CFBundleVersion must be a decimal integer",
       .contents = infoValue("CFBundleVersion", test::plistString("1.2"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trustTheRoots();
    const std::string directory = temp / std::to_string(++bundles);
    fs::create_directories(directory);
    test::BundleContents contents;
    if (row.contents) row.contents(contents);
    const std::string bundle = test::writeBundle(directory, contents);
    if (row.sign) test::signBundle(bundle, signing().identity(row.signer), row.sealIdentifier);
    if (row.notarize) test::notarizeBundle(bundle, signing().notary());
    if (row.after) row.after(bundle, installation);

    test::TestPlatform parts{fileSystem, system};
    const test::VerificationOutcome installer =
        test::verificationOutcome(parts.platform, bundle, expectationsOf(row.options));
    std::vector<std::string> arguments = {"verify"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back(bundle);
    const test::ProgramRun run = codesign(arguments);
    const std::vector<std::string> lines = linesOf(run.standardOutput);
    EXPECT_EQ(run.standardError, "");
    ASSERT_FALSE(lines.empty());

    EXPECT_EQ(run.exitStatus == 0, std::holds_alternative<VerifiedApplicationIdentity>(installer))
        << run.standardOutput;
    const std::string failed = failedLine(lines, bundle);
    if (row.failedCheck == nullptr) {
      EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
      EXPECT_EQ(failed, "");
      EXPECT_EQ(lines.back(), bundle + ": valid");
      continue;
    }
    EXPECT_EQ(run.exitStatus, 1) << run.standardOutput;
    EXPECT_TRUE(failed.starts_with(std::string(row.failedCheck) + ": FAILED: ")) << failed;
    EXPECT_NE(failed.find(replaced(row.reason, "PREFIX", prefix())), std::string::npos) << failed;
  }
}

TEST_F(CodesignVerifyTest, ExitStatusesHelpVersionAndUsageErrors) {
  const std::string bundle = test::writeBundle(temp.path(), test::BundleContents{});
  test::signBundle(bundle, signing().identity(), test::appIdentifier);
  test::notarizeBundle(bundle, signing().notary());

  const test::ProgramRun help = codesign({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.standardOutput.starts_with("usage: lumenweaver-codesign sign"))
      << help.standardOutput;
  EXPECT_NE(help.standardOutput.find("3 --requirement not"), std::string::npos);
  EXPECT_EQ(help.standardError, "");
  EXPECT_EQ(codesign({"verify", "--help"}).standardOutput, help.standardOutput);
  const test::ProgramRun version = codesign({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.standardOutput, "lumenweaver-codesign 1.1.0\n");

  const std::string installers =
      "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
      "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
      "\"TEAMID1234\"";
  test::ProgramRun run = codesign({"verify", "--requirement", installers, bundle});
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("\nrequirement: ok (satisfied)\n" + bundle + ": valid\n"),
            std::string::npos)
      << run.standardOutput;
  run = codesign({"verify", "--requirement", "identifier \"org.example.other\"", bundle});
  EXPECT_EQ(run.exitStatus, 3) << run.standardOutput;
  EXPECT_TRUE(run.standardOutput.ends_with(
      "requirement: FAILED: not satisfied: identifier \"org.example.other\"\n" + bundle +
      ": valid, but it does not satisfy the requirement\n"))
      << run.standardOutput;
  // An invalid bundle is invalid whatever the requirement.
  installation.trustCodeSigningRoot("broken", "broken.pem");
  EXPECT_EQ(codesign({"verify", "--requirement", installers, bundle}).exitStatus, 1);

  struct Usage {
    std::vector<std::string> arguments;
    std::string named;  // what the message must name
  } usages[] = {
      {{}, "no command given"},
      {{"verify"}, "no BUNDLE.app or --archive given"},
      {{"verify", "--archive", "Update.zip", bundle}, "give BUNDLE.app or --archive, not both"},
      {{"verify", bundle, bundle}, "more than one bundle given: " + bundle},
      {{"verify", "--build", "x", bundle}, "--build must be a decimal integer: x"},
      {{"verify", "--build", "1.2", bundle}, "--build must be a decimal integer: 1.2"},
      {{"verify", "--team", "", bundle}, "--team is empty"},
      {{"verify", bundle, "--team"}, "--team needs a value"},
      {{"verify", "--team", "A", "--team", "B", bundle}, "--team given twice"},
      {{"verify", "--colour", "red", bundle}, "unknown option --colour"},
      {{"verify", "--requirement", "identifier org", bundle},
       "--requirement is not in the requirement language: identifier org"},
      {{"sign", "--identity", "k", bundle}, "--certificates is required"},
      {{"seal", bundle}, "unknown command seal"},
  };
  for (const Usage& usage : usages) {
    SCOPED_TRACE(testing::PrintToString(usage.arguments));
    const test::ProgramRun refused = codesign(usage.arguments);
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_TRUE(
        refused.standardError.starts_with("lumenweaver-codesign: " + usage.named + "\nusage: "))
        << refused.standardError;
  }
}

TEST_F(CodesignVerifyArchiveTest,
       AnArchiveIsJudgedAsPrepareInstallJudgesItAndNothingStaysUnpacked) {
  auto release = [&](const std::string& name, bool notarize) {
    const std::string directory = temp / name;
    fs::create_directories(directory);
    const std::string bundle = test::writeBundle(directory, test::BundleContents{});
    test::signBundle(bundle, signing().identity(), test::appIdentifier);
    if (notarize) test::notarizeBundle(bundle, signing().notary());
    return test::entriesOfTree(directory, "Lumenweaver.app");
  };
  const std::vector<test::ZipEntry> good = release("good", true);
  std::vector<test::ZipEntry> secondItem = good;
  secondItem.push_back(test::zip::file("Other.app/x"));
  std::vector<test::ZipEntry> withLink = good;
  withLink.push_back(
      test::zip::symbolicLink("Lumenweaver.app/Contents/Resources/passwd", "/etc/passwd"));

  struct Case {
    const char* name;
    std::optional<std::vector<test::ZipEntry>> entries;  // none: not a zip at all
    const char* failedCheck;                             // null: valid
    std::string reason;
  } cases[] = {
      {"the release", good, nullptr, ""},
      {"a second top-level item", secondItem, "archive entry names",
       "the entry \"Other.app/x\" lies outside Lumenweaver.app/"},
      {"a symbolic link inside the bundle", withLink, "archive entry types",
       "an entry is neither a plain file nor a directory"},
      {"not a zip archive", std::nullopt, "archive entry names", "zipinfo cannot list it"},
      {"a bundle never notarized", release("unnotarized", false), "Gatekeeper and notarization",
       "not notarized"},
  };
  const std::set<std::string> before = scratchDirectories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = temp / "LumenweaverUpdate.zip";
    if (c.entries)
      test::writeZipArchive(archive, *c.entries);
    else
      test::writeFile(archive, "PK not really", 0644);
    const test::ProgramRun run =
        codesign({"verify", "--version", "2.4.0", "--build", "240", "--archive", archive});
    const std::vector<std::string> lines = linesOf(run.standardOutput);
    EXPECT_EQ(run.standardError, "");
    ASSERT_GE(lines.size(), 14u) << run.standardOutput;
    EXPECT_EQ(lines[0].substr(0, lines[0].find(':')), "archive entry names");
    EXPECT_EQ(lines[4].substr(0, lines[4].find(':')), "bundle");
    const std::string failed = failedLine(lines, archive);
    if (c.failedCheck == nullptr) {
      EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
      EXPECT_EQ(lines.back(), archive + ": valid");
    } else {
      EXPECT_EQ(run.exitStatus, 1) << run.standardOutput;
      EXPECT_TRUE(failed.starts_with(std::string(c.failedCheck) + ": FAILED: ")) << failed;
      EXPECT_NE(failed.find(c.reason), std::string::npos) << failed;
    }
    EXPECT_EQ(scratchDirectories(), before);
  }

  // A requirement is checked on the unpacked candidate, before it goes.
  const std::string archive = temp / "LumenweaverUpdate.zip";
  test::writeZipArchive(archive, good);
  EXPECT_EQ(
      codesign({"verify", "--requirement", "identifier \"x\"", "--archive", archive}).exitStatus,
      3);
  EXPECT_EQ(codesign({"verify", "--requirement", "identifier \"" + test::appIdentifier + "\"",
                      "--archive", archive})
                .exitStatus,
            0);
  EXPECT_EQ(scratchDirectories(), before);
}

TEST_F(CodesignVerifyArchiveTest, AStoppedArchiveCheckRemovesWhatItUnpackedAndGivesNoVerdict) {
  const std::string directory = temp / "release";
  fs::create_directories(directory);
  const std::string bundle = test::writeBundle(directory, test::BundleContents{});
  test::signBundle(bundle, signing().identity(), test::appIdentifier);
  test::notarizeBundle(bundle, signing().notary());
  const std::string archive = temp / "LumenweaverUpdate.zip";
  test::writeZipArchive(archive, test::entriesOfTree(directory, "Lumenweaver.app"));
  // The lister asks its parent, the verify run, to stop while the candidate is unpacked.
  fs::copy_file(installation.tool("lipo"), installation.tool("lipo") + ".real");
  installation.replaceTool("lipo", "#!/bin/sh\nkill -TERM $PPID\nexec \"$0.real\" \"$@\"\n");

  const std::set<std::string> before = scratchDirectories();
  const test::ProgramRun run = codesign({"verify", "--archive", archive});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError,
            "lumenweaver-codesign: stopped by a signal; nothing was left behind\n");
  EXPECT_EQ(scratchDirectories(), before);
}

}  // namespace
}  // namespace lw
