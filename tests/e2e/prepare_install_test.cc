// prepare-install through a private installation of the built program, against an
// installed application and staged updates made at test time: the exact answer, the
// preparation it leaves, and for every refusal, that nothing new is left anywhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/system_services.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/update_manifest_verifier.h"
#include "support/manifest_fixture.h"
#include "support/program_runner.h"
#include "support/release_fixture.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

const std::string appIdentifier = "com.lumenweaver.desktop";
const std::string team = "TEAMA12345";
const std::string preparedMessage = "The signed update is verified and ready to install.";

std::string sentence(UpdateInstallError error) { return std::string(errorDescription(error)); }

// One archive entry for craftArchive: a name, its Unix mode, its bytes, and the host
// it claims to have been made on (3 Unix, 2 VMS).
struct Entry {
  std::string name;
  unsigned mode;
  std::string data;
  int host = 3;
};

// Writes entries into a zip exactly as given, which the zip tool would never do
// (traversal, links, duplicates, foreign hosts).
void craftArchive(const std::string& archive, const std::vector<Entry>& entries) {
  std::vector<std::string> arguments = {"-c",
                                        "import sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                        "a = sys.argv[2:]\n"
                                        "for i in range(0, len(a), 4):\n"
                                        "    info = zipfile.ZipInfo(a[i])\n"
                                        "    info.create_system = int(a[i + 3])\n"
                                        "    info.external_attr = int(a[i + 1], 8) << 16\n"
                                        "    z.writestr(info, a[i + 2])\n"
                                        "z.close()\n",
                                        archive};
  for (const auto& entry : entries) {
    std::ostringstream mode;
    mode << std::oct << entry.mode;
    arguments.insert(arguments.end(), {entry.name, mode.str(), entry.data,
                                       std::to_string(entry.host)});
  }
  runOrFail("/usr/bin/python3", arguments);
}

// A well-formed bundle tree as entries, to which a hostile entry is added.
std::vector<Entry> bundleEntries() {
  return {{"Lumenweaver.app/", 040755, ""},
          {"Lumenweaver.app/Contents/", 040755, ""},
          {"Lumenweaver.app/Contents/Info.plist", 0100644, "<plist/>"}};
}

// Members are public: the refusal rows below build their staged updates through them.
class PrepareInstallCommand : public ::testing::Test {
 public:
  PrepareInstallCommand() {
    writeFile(keyFile, testSigningKey().seedBase64, 0600);
    fs::create_directories(temp / "Applications");
    writeBundle(installed, {appIdentifier, "2.3.0", "300", {}});
    signBundle(installation, teamIdentity, installed);
  }

  // A signed, notarized release bundle in a directory of its own; returns its path.
  std::string releaseBundle(const BundleContents& contents, const SigningIdentity& identity,
                            bool notarized = true) {
    const std::string directory = temp / ("releases/" + std::to_string(++releases));
    const std::string bundle = directory + "/Lumenweaver.app";
    writeBundle(bundle, contents);
    signBundle(installation, identity, bundle);
    if (notarized) notarizeBundle(installation, authority.notary(), bundle);
    return bundle;
  }
  std::string releaseBundle() { return releaseBundle(release240, teamIdentity); }

  // The archive of a release bundle, beside it.
  std::string archiveOf(const std::string& bundle) {
    const std::string parent = paths::parent(bundle);
    zipItem(parent, "Lumenweaver.app", parent + "/LumenweaverUpdate.zip");
    return parent + "/LumenweaverUpdate.zip";
  }

  // Signs a manifest for archive with sign-manifest and stages a copy of the archive
  // with the stager, as check-and-stage would have; returns the staged directory.
  std::string stage(const std::string& archive, const std::string& version = "2.4.0",
                    std::int64_t build = 317) {
    const std::string envelope = archive + ".manifest.json";
    runOrFail(installation.program(),
              {"sign-manifest", "--private-key-file", keyFile, "--app-identifier", appIdentifier,
               "--version", version, "--build", std::to_string(build),
               "--minimum-system-version", "13.0", "--artifact-url",
               "https://updates.example.test/LumenweaverUpdate.zip", "--artifact-file", archive,
               "--output", envelope});
    const ValidatedUpdate update =
        UpdateManifestVerifier::verify(readFile(envelope), testSigningKey().publicKeyBase64,
                                       appIdentifier, "2.3.0", 300);
    const std::string download = archive + ".download";
    fs::copy_file(archive, download);
    PosixFileSystem fileSystem;
    PosixSystemServices system;
    TestPlatform parts{fileSystem, system};
    const StagedUpdate staged =
        VerifiedArtifactStager::stage(parts.platform, download, update, staging);
    stagedHash = staged.receipt.artifactSHA256;
    return paths::parent(staged.artifactPath);
  }

  ProgramRun prepare(const std::string& stagedDirectory, const std::string& currentVersion = "2.3.0",
                     const std::string& currentBuild = "300") {
    return runProgram(installation.program(),
                      {"prepare-install", "--public-key", testSigningKey().publicKeyBase64,
                       "--app-identifier", appIdentifier, "--current-version", currentVersion,
                       "--current-build", currentBuild, "--staged-directory", stagedDirectory,
                       "--installed-app", installed});
  }

  // The preparation directory a successful answer names, after checking the answer's
  // exact bytes.
  std::string expectPrepared(const ProgramRun& run, const std::string& stagedDirectory) {
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    std::smatch match;
    const std::regex shape(
        "\\{\"build\":317,\"message\":\"[^\"]*\",\"outcome\":\"prepared\","
        "\"preparationDirectoryPath\":\"([^\"]*)\",\"version\":\"2\\.4\\.0\"\\}\n");
    if (!std::regex_match(run.standardOutput, match, shape)) {
      ADD_FAILURE() << run.standardOutput;
      return {};
    }
    const std::string directory = match[1];
    EXPECT_EQ(run.standardOutput, "{\"build\":317,\"message\":\"" + preparedMessage +
                                      "\",\"outcome\":\"prepared\",\"preparationDirectoryPath\":\"" +
                                      directory + "\",\"version\":\"2.4.0\"}\n");
    const std::regex name(
        "InstallPreparation-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_EQ(paths::parent(directory), stagedDirectory);
    EXPECT_TRUE(std::regex_match(paths::lastComponent(directory), name)) << directory;
    return directory;
  }

  std::string expectedRecord() const {
    return "{\"applicationIdentifier\":\"com.lumenweaver.desktop\",\"artifactSHA256\":\"" +
           stagedHash +
           "\",\"build\":317,\"candidateDirectoryName\":\"Lumenweaver.app\","
           "\"schemaVersion\":1,\"version\":\"2.4.0\"}";
  }

  TempDirectory temp;
  TestSigningAuthority authority{temp / "pki"};
  PrivateInstallation installation{temp / "prefix", authority};
  SigningIdentity teamIdentity = authority.developerID(team);
  const BundleContents release240{appIdentifier, "2.4.0", "317", {{"Contents/Resources/a b", "x"}}};
  std::string keyFile = temp / "release.key";
  std::string installed = temp / "Applications/Lumenweaver.app";
  std::string staging = temp / "staging";
  std::string stagedHash;
  int releases = 0;
};

TEST_F(PrepareInstallCommand, PreparesAVerifiedCandidate) {
  const std::string bundle = releaseBundle();
  const std::string staged = stage(archiveOf(bundle));
  const TreeSnapshot before = snapshotTree(temp.path());

  const std::string directory = expectPrepared(prepare(staged), staged);
  ASSERT_FALSE(directory.empty());

  EXPECT_EQ(permissionsOf(directory), 0700u);
  const std::string record = directory + "/install-preparation.json";
  EXPECT_EQ(readFile(record), expectedRecord());
  EXPECT_EQ(permissionsOf(record), 0600u);
  // The candidate is the release bundle as it was signed, item for item.
  EXPECT_EQ(treeDifference(snapshotTree(bundle), snapshotTree(directory + "/Lumenweaver.app")),
            "");

  // Nothing else was added or changed anywhere: only the preparation's own items.
  TreeSnapshot after = snapshotTree(temp.path());
  const std::string relative = fs::relative(directory, temp.path()).string();
  std::erase_if(after, [&](const auto& item) {
    return item.first == relative || item.first.starts_with(relative + "/");
  });
  EXPECT_EQ(treeDifference(before, after), "");
}

TEST_F(PrepareInstallCommand, PreparationsNeverTouchEachOther) {
  const std::string staged = stage(archiveOf(releaseBundle()));
  const std::string first = expectPrepared(prepare(staged), staged);
  const TreeSnapshot firstBefore = snapshotTree(first);

  // Two more at the same time, beside the first.
  ProgramRun runs[2];
  std::thread other([&] { runs[1] = prepare(staged); });
  runs[0] = prepare(staged);
  other.join();
  const std::string second = expectPrepared(runs[0], staged);
  const std::string third = expectPrepared(runs[1], staged);

  EXPECT_NE(second, third);
  EXPECT_NE(second, first);
  for (const auto& directory : {second, third}) {
    EXPECT_EQ(readFile(directory + "/install-preparation.json"), expectedRecord());
    EXPECT_EQ(treeDifference(firstBefore, snapshotTree(directory)), "");
  }
  EXPECT_EQ(treeDifference(firstBefore, snapshotTree(first)), "");
}

// Each row makes one staged update (and may spoil the installed application), runs
// prepare-install and expects its failure line. The tree must then be exactly as
// before: no preparation directory, and an older preparation left alone.
struct RefusalRow {
  const char* name;
  std::function<std::string(PrepareInstallCommand&)> stageUpdate;  // the staged directory
  std::string expectedSentence;
  std::string currentVersion = "2.3.0";
  std::string currentBuild = "300";
};

std::string stageCrafted(PrepareInstallCommand& test, const std::vector<Entry>& extraEntries) {
  std::vector<Entry> entries = bundleEntries();
  entries.insert(entries.end(), extraEntries.begin(), extraEntries.end());
  const std::string archive = test.temp / ("crafted-" + std::to_string(++test.releases) + ".zip");
  craftArchive(archive, entries);
  return test.stage(archive);
}

std::string stageBundle(PrepareInstallCommand& test, const BundleContents& contents,
                        const SigningIdentity& identity, bool notarized = true) {
  return test.stage(test.archiveOf(test.releaseBundle(contents, identity, notarized)));
}

const std::vector<RefusalRow>& refusalRows() {
  static const std::vector<RefusalRow> rows = {
      {"NotNewerIsRefusedBeforeTheArchiveIsLookedAt",
       [](PrepareInstallCommand& test) {
         return stageCrafted(test, {{"Lumenweaver.app/Contents/link", 0120777, "/etc"}});
       },
       sentence(UpdateInstallError::wrongReleaseVersion), "2.4.0", "317"},
      {"InstalledApplicationFailsVerification",
       [](PrepareInstallCommand& test) {
         const std::string staged = test.stage(test.archiveOf(test.releaseBundle()));
         writeFile(test.installed + "/Contents/Resources/en.lproj", "changed after signing", 0644);
         return staged;
       },
       sentence(UpdateInstallError::invalidCodeSignature)},
      {"ArchiveNameOutsideTheBundle",
       [](PrepareInstallCommand& test) {
         return stageCrafted(test, {{"Lumenweaver.app/../escaped", 0100644, "x"}});
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithASecondTopLevelItem",
       [](PrepareInstallCommand& test) {
         return stageCrafted(test, {{"Other.app/", 040755, ""}});
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithALinkEntry",
       [](PrepareInstallCommand& test) {
         return stageCrafted(test, {{"Lumenweaver.app/Contents/link", 0120777, "/etc"}});
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithALinkThatOnlyTheUnpackedLayoutShows",
       [](PrepareInstallCommand& test) {
         // Listed with VMS attributes, which the attribute policy cannot read, and
         // still unpacked as a real link.
         return stageCrafted(test, {{"Lumenweaver.app/Contents/link", 0120777, "/etc", 2}});
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveThatFailsToUnpack",
       [](PrepareInstallCommand& test) {
         // A duplicate name: the extractor would ask before overwriting, and fails.
         return stageCrafted(test, {{"Lumenweaver.app/Contents/Info.plist", 0100644, "again"}});
       },
       sentence(UpdateInstallError::invalidApplicationBundle)},
      {"CandidateOfAnotherTeam",
       [](PrepareInstallCommand& test) {
         return stageBundle(test, test.release240, test.authority.developerID("TEAMB67890"));
       },
       sentence(UpdateInstallError::wrongSigningTeam)},
      {"CandidateThatGatekeeperRejects",
       [](PrepareInstallCommand& test) {
         return stageBundle(test, test.release240, test.teamIdentity, /*notarized=*/false);
       },
       sentence(UpdateInstallError::gatekeeperRejected)},
      {"CandidateVersionDiffersFromTheManifest",
       [](PrepareInstallCommand& test) {
         BundleContents contents = test.release240;
         contents.version = "2.4.1";
         return stageBundle(test, contents, test.teamIdentity);
       },
       sentence(UpdateInstallError::wrongReleaseVersion)},
      {"CandidateBuildDiffersFromTheManifest",
       [](PrepareInstallCommand& test) {
         BundleContents contents = test.release240;
         contents.build = "318";
         return stageBundle(test, contents, test.teamIdentity);
       },
       sentence(UpdateInstallError::wrongReleaseVersion)},
      {"ArchiveReplacedAfterStaging",
       [](PrepareInstallCommand& test) {
         const std::string staged = test.stage(test.archiveOf(test.releaseBundle()));
         // Another validly signed release of the same version, in place of the staged one.
         const std::string other = test.archiveOf(test.releaseBundle(
             {appIdentifier, "2.4.0", "317", {{"Contents/Resources/other", "y"}}},
             test.teamIdentity));
         fs::copy_file(other, staged + "/LumenweaverUpdate.zip",
                       fs::copy_options::overwrite_existing);
         return staged;
       },
       std::string(errorDescription(UpdateSecurityError::artifactHashMismatch))},
  };
  return rows;
}

class PrepareInstallRefusal : public PrepareInstallCommand,
                              public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(PrepareInstallRefusal, LeavesNothingBehind) {
  const RefusalRow& row = GetParam();
  const std::string staged = row.stageUpdate(*this);
  // An older preparation, which no run may touch.
  fs::create_directory(staged + "/InstallPreparation-OLDER");
  writeFile(staged + "/InstallPreparation-OLDER/install-preparation.json", expectedRecord());
  const TreeSnapshot before = snapshotTree(temp.path());

  const ProgramRun run = prepare(staged, row.currentVersion, row.currentBuild);

  EXPECT_EQ(run.standardOutput, failedLine(row.expectedSentence));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(treeDifference(before, snapshotTree(temp.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, PrepareInstallRefusal, ::testing::ValuesIn(refusalRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::test
