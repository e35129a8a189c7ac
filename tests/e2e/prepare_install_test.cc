// prepare-install through a private installation of the built program, against an
// installed application and staged updates made at test time (bundles signed and
// notarized with lumenweaver-codesign, manifests signed with sign-manifest, archives
// staged by the stager): the exact answer, the preparation it leaves, and for every
// refusal, that nothing new is left anywhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/update_manifest_verifier.h"
#include "security/update_security_error.h"
#include "support/apply_install_line.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/isolation.h"
#include "support/manifest_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"
#include "support/test_archive.h"
#include "support/test_identity.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

const std::string preparedMessage = "The signed update is verified and ready to install.";

std::string sentence(UpdateInstallError error) { return std::string(errorDescription(error)); }

BundleContents release(const std::string& version, const std::string& build) {
  BundleContents contents;
  contents.infoPlist = InfoPlist::release(appIdentifier, version, build);
  contents.files.emplace_back("Contents/Resources/a name with spaces", "x");
  return contents;
}

// A release with a file `levels` levels below the bundle ("Contents" is one).
BundleContents releaseNested(std::size_t levels) {
  BundleContents contents = release("2.4.0", "317");
  std::string path = "Contents/Resources";
  for (std::size_t level = 3; level < levels; ++level) path += "/d";
  contents.files.emplace_back(path + "/deepest", "x");
  return contents;
}

std::string runOrFail(const std::string& program, const std::vector<std::string>& arguments) {
  const ProgramRun run = runProgram(program, arguments);
  EXPECT_EQ(run.exitStatus, 0) << program << " " << arguments.front() << "\n"
                               << run.standardOutput << run.standardError;
  if (run.exitStatus != 0) throw std::runtime_error("fixture tool failed: " + program);
  return run.standardOutput;
}

// Members are public: the refusal rows below build their staged updates through them.
class PrepareInstallCommand : public ::testing::Test {
 public:
  PrepareInstallCommand() {
    installation.trustCodeSigningRoot(signing.rootPem());
    installation.trustNotaryRoot(signing.notaryRootPem());
    writeFile(keyFile, testSigningKey().seedBase64, 0600);
    fs::create_directories(temp / "Applications");
    installed = writeBundle(temp / "Applications", release("2.3.0", "300"));
    signWithTool(signing.identity(), installed);
  }

  ~PrepareInstallCommand() override {
    if (stagingOnSmallDisk) unmountPrivateTmpfs(staging);
  }

  // lumenweaver-codesign sign and notarize, with the identity's key and chain in files.
  void signWithTool(const SigningIdentity& identity, const std::string& bundle,
                    const std::string& command = "sign") {
    const std::string key = temp / ("identity-" + std::to_string(++files) + ".key");
    const std::string chain = temp / ("identity-" + std::to_string(files) + ".pem");
    writeFile(key, identity.keyPem(), 0600);
    writeFile(chain, identity.chainPem, 0644);
    runOrFail(installation.binary("lumenweaver-codesign"),
              {command, "--identity", key, "--certificates", chain, bundle});
  }

  // A signed (and unless told otherwise, notarized) release bundle in a directory of
  // its own; returns its path.
  std::string releaseBundle(const BundleContents& contents, const SigningIdentity& identity,
                            bool notarized = true) {
    const std::string directory = temp / ("releases/" + std::to_string(++files));
    fs::create_directories(directory);
    const std::string bundle = writeBundle(directory, contents);
    signWithTool(identity, bundle);
    if (notarized) signWithTool(signing.notary(), bundle, "notarize");
    return bundle;
  }
  std::string releaseBundle() { return releaseBundle(release("2.4.0", "317"), signing.identity()); }

  // The bundle's entries as an archiver writes them, with more entries after them.
  static std::vector<ZipEntry> entriesOf(const std::string& bundle,
                                         const std::vector<ZipEntry>& more = {}) {
    std::vector<ZipEntry> entries = entriesOfTree(paths::parent(bundle), "Lumenweaver.app");
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  }
  std::string archiveOf(const std::vector<ZipEntry>& entries) {
    const std::string archive = temp / ("archive-" + std::to_string(++files) + ".zip");
    writeZipArchive(archive, entries);
    return archive;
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
        UpdateManifestVerifier::verify(readFile(envelope),
                                       InstalledRelease{testSigningKey().publicKeyBase64,
                                                        std::string(appIdentifier), "2.3.0", 300});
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
  std::string stageBundle(const std::string& bundle) {
    return stage(archiveOf(entriesOf(bundle)));
  }

  std::vector<std::string> prepareArguments(const std::string& stagedDirectory,
                                            const std::string& currentVersion = "2.3.0",
                                            const std::string& currentBuild = "300") const {
    return {"prepare-install",
            "--public-key",
            testSigningKey().publicKeyBase64,
            "--app-identifier",
            appIdentifier,
            "--current-version",
            currentVersion,
            "--current-build",
            currentBuild,
            "--staged-directory",
            stagedDirectory,
            "--installed-app",
            installed};
  }
  ProgramRun prepare(const std::string& stagedDirectory,
                     const std::string& currentVersion = "2.3.0",
                     const std::string& currentBuild = "300") {
    return runProgram(installation.program(),
                      prepareArguments(stagedDirectory, currentVersion, currentBuild));
  }

  // Checks the answer's exact bytes and gives the preparation directory it names.
  std::string expectPrepared(const ProgramRun& run, const std::string& stagedDirectory) {
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    const std::regex shape(
        "\\{\"build\":317,\"message\":\"[^\"]*\",\"outcome\":\"prepared\","
        "\"preparationDirectoryPath\":\"([^\"]*)\",\"version\":\"2\\.4\\.0\"\\}\n");
    std::smatch match;
    if (!std::regex_match(run.standardOutput, match, shape)) {
      ADD_FAILURE() << run.standardOutput;
      return {};
    }
    const std::string directory = match[1];
    EXPECT_EQ(run.standardOutput,
              "{\"build\":317,\"message\":\"" + preparedMessage +
                  "\",\"outcome\":\"prepared\",\"preparationDirectoryPath\":\"" + directory +
                  "\",\"version\":\"2.4.0\"}\n");
    const std::regex name(
        "InstallPreparation-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_EQ(paths::parent(directory), stagedDirectory);
    EXPECT_TRUE(std::regex_match(paths::lastComponent(directory), name)) << directory;
    return directory;
  }

  // Everything the run could reach: the test's tree and the private installation.
  TreeSnapshot snapshot() const {
    TreeSnapshot all = snapshotTree(temp.path());
    for (const auto& [path, description] : snapshotTree(installation.prefix()))
      all["<installation>/" + path] = description;
    return all;
  }

  std::string expectedRecord() const {
    return "{\"applicationIdentifier\":\"com.lumenweaver.desktop\",\"artifactSHA256\":\"" +
           stagedHash +
           "\",\"build\":317,\"candidateDirectoryName\":\"Lumenweaver.app\","
           "\"schemaVersion\":1,\"version\":\"2.4.0\"}";
  }

  TempDirectory temp;
  PrivateInstallation installation;
  CodeSigningFixture signing{"TEAMA12345"};
  std::string keyFile = temp / "release.key";
  std::string installed;
  std::string staging = temp / "staging";
  std::string stagedHash;
  int files = 0;
  bool stagingOnSmallDisk = false;
};

TEST_F(PrepareInstallCommand, PreparesAVerifiedCandidate) {
  const std::string bundle = releaseBundle();
  const std::string staged = stageBundle(bundle);
  const TreeSnapshot before = snapshot();

  const std::string directory = expectPrepared(prepare(staged), staged);
  ASSERT_FALSE(directory.empty());

  EXPECT_EQ(permissionsOf(directory), 0700u);
  const std::string record = directory + "/install-preparation.json";
  EXPECT_EQ(readFile(record), expectedRecord());
  EXPECT_EQ(permissionsOf(record), 0600u);
  // The candidate is the release bundle as it was signed, item for item, and nothing
  // else is in the directory.
  EXPECT_EQ(treeDifference(snapshotTree(bundle), snapshotTree(directory + "/Lumenweaver.app")),
            "");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 2);

  // Nothing else was added or changed anywhere.
  TreeSnapshot after = snapshot();
  const std::string relative = fs::relative(directory, temp.path()).string();
  std::erase_if(after, [&](const auto& item) {
    return item.first == relative || item.first.starts_with(relative + "/");
  });
  EXPECT_EQ(treeDifference(before, after), "");
}

// An apply-install killed between its two renames, where no exchange exists, left no
// application at I and the previous one, whole and genuine, under the backup name: the
// next prepare-install moves it back before anything else, and prepares as usual.
TEST_F(PrepareInstallCommand, AnApplicationLeftUnderTheBackupNameByAKilledRunIsMovedBackFirst) {
  const std::string staged = stageBundle(releaseBundle());
  const TreeSnapshot application = snapshotTree(installed);
  const std::string backup =
      paths::parent(installed) + "/.Lumenweaver.backup.0D1E2F30-4152-4637-8899-AABBCCDDEEFF.app";
  fs::rename(installed, backup);

  expectPrepared(prepare(staged), staged);
  EXPECT_TRUE(snapshotTree(installed) == application);
  EXPECT_FALSE(exists(backup));
}

TEST_F(PrepareInstallCommand, PreparationsNeverTouchEachOther) {
  const std::string staged = stageBundle(releaseBundle());
  const std::string first = expectPrepared(prepare(staged), staged);
  ASSERT_FALSE(first.empty());
  const TreeSnapshot firstBefore = snapshotTree(first);

  // Two more at the same time, beside the first.
  ProgramRun runs[2];
  std::thread other([&] { runs[1] = prepare(staged); });
  runs[0] = prepare(staged);
  other.join();
  const std::string second = expectPrepared(runs[0], staged);
  const std::string third = expectPrepared(runs[1], staged);

  EXPECT_NE(second, third);
  for (const auto& directory : {second, third}) {
    EXPECT_NE(directory, first);
    EXPECT_EQ(treeDifference(firstBefore, snapshotTree(directory)), "") << directory;
  }
  EXPECT_EQ(treeDifference(firstBefore, snapshotTree(first)), "");
}

// The identifier of a process that has ended and been reaped.
std::string endedProcessIdentifier() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::to_string(child);
}

// 128 levels below the bundle is as deep as an archive may go: prepared, and then
// copied in and installed, within the usual limit of 1,024 descriptors. Under a limit
// below the depth a step at depth fails, and the preparation is removed all the same.
TEST_F(PrepareInstallCommand, BundlesAtTheDepthLimitAreInstalledAndAFailureAtDepthLeavesNothing) {
  const std::vector<ResourceLimit> usualLimit{{RLIMIT_NOFILE, 1024}};
  const std::string bundle = releaseBundle(releaseNested(128), signing.identity());
  const std::string staged = stageBundle(bundle);

  // Not under the sanitizers: their runtime needs free descriptors of its own at any
  // moment (see the resource-limit test of the hostile runs).
#ifndef __SANITIZE_ADDRESS__
  const TreeSnapshot before = snapshot();
  const ProgramRun refused =
      StartedProgram(installation.program(), prepareArguments(staged), {}, {{RLIMIT_NOFILE, 64}})
          .finish();
  EXPECT_EQ(refused.exitStatus, 1) << refused.standardOutput;
  EXPECT_EQ(refused.standardError, "");
  EXPECT_EQ(treeDifference(before, snapshot()), "");
#endif

  const std::string directory = expectPrepared(
      StartedProgram(installation.program(), prepareArguments(staged), {}, usualLimit).finish(),
      staged);
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(treeDifference(snapshotTree(bundle), snapshotTree(directory + "/Lumenweaver.app")), "");

  const std::string resultFile = staging + "/last-install-result.json";
  const ProgramRun applied = StartedProgram(installation.program(),
                                            applyInstallLine({.stagedDirectory = staged,
                                                              .preparationDirectory = directory,
                                                              .installedApp = installed,
                                                              .parentPid = endedProcessIdentifier(),
                                                              .resultFile = resultFile}),
                                            {}, usualLimit)
                                 .finish();
  EXPECT_EQ(applied.exitStatus, 0) << applied.standardOutput << readFile(resultFile);
  EXPECT_EQ(treeDifference(snapshotTree(bundle), snapshotTree(installed)), "");
}

// While prepare-install runs again and again, a swapping loop exchanges the staged
// directory with a link to a copy of it elsewhere. A run either refuses or prepares
// in the staged directory itself: nothing is ever written in the copy, every
// preparation left is complete, and each printed one is where the answer says.
TEST_F(PrepareInstallCommand, AStagedDirectorySwappedForALinkLeadsNothingElsewhere) {
  const std::string bundle = releaseBundle();
  const std::string staged = stageBundle(bundle);
  const std::string elsewhere = temp / "elsewhere";
  const std::string link = temp / "link";
  fs::copy(staged, elsewhere, fs::copy_options::recursive);
  fs::create_directory_symlink(elsewhere, link);
  const TreeSnapshot elsewhereBefore = snapshotTree(elsewhere);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The link stands at the staged path for a few milliseconds at a time, with
    // longer pauses between, so that whole runs also pass undisturbed.
    for (unsigned i = 0; !stop; ++i) {
      for (int swap = 0; swap < 2; ++swap) {
        ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        std::this_thread::sleep_for(std::chrono::microseconds(
            swap == 0 ? 200 + (i * 7919) % 3000 : 10000 + (i * 104729) % 40000));
      }
    }
  });
  std::vector<ProgramRun> runs;
  for (int i = 0; i < 80; ++i) runs.push_back(prepare(staged));
  stop = true;
  swapper.join();
  if (fs::is_symlink(staged)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }

  EXPECT_EQ(treeDifference(elsewhereBefore, snapshotTree(elsewhere)), "");
  std::set<std::string> printed;
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.standardError, "");
    if (run.exitStatus == 0) printed.insert(expectPrepared(run, staged));
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(staged))
    if (entry.path().filename().string().starts_with("InstallPreparation-"))
      left.insert(entry.path().string());
  EXPECT_EQ(left, printed);
  for (const auto& directory : printed) {
    EXPECT_EQ(readFile(directory + "/install-preparation.json"), expectedRecord());
    EXPECT_EQ(treeDifference(snapshotTree(bundle), snapshotTree(directory + "/Lumenweaver.app")),
              "");
  }
  // Both ways must have been seen, or the swapping proved nothing.
  EXPECT_GT(printed.size(), 0u);
  EXPECT_LT(printed.size(), runs.size());
}

// Each row makes one staged update (and may spoil the installed application), runs
// prepare-install and expects its failure line. The tree must then be exactly as
// before: no new preparation directory, and an older preparation left alone.
struct RefusalRow {
  const char* name;
  std::function<std::string(PrepareInstallCommand&)> stageUpdate;  // the staged directory
  std::string expectedSentence;
  std::string currentVersion = "2.3.0";
  std::string currentBuild = "300";
};

void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

// A genuine release with one more entry in its archive.
std::string stageWith(PrepareInstallCommand& test, ZipEntry entry) {
  return test.stage(test.archiveOf(test.entriesOf(test.releaseBundle(), {std::move(entry)})));
}

const std::vector<RefusalRow>& refusalRows() {
  static const std::vector<RefusalRow> rows = {
      {"NotNewerIsRefusedBeforeTheArchiveIsLookedAt",
       [](PrepareInstallCommand& test) {
         return stageWith(test, zip::symbolicLink("Lumenweaver.app/Contents/link", "/etc"));
       },
       sentence(UpdateInstallError::wrongReleaseVersion), "2.4.0", "317"},
      {"InstalledApplicationFailsVerification",
       [](PrepareInstallCommand& test) {
         const std::string staged = test.stageBundle(test.releaseBundle());
         writeFile(test.installed + "/Contents/Resources/Icon.icns", "changed after signing",
                   0644);
         return staged;
       },
       sentence(UpdateInstallError::invalidCodeSignature)},
      {"ArchiveNameOutsideTheBundle",
       [](PrepareInstallCommand& test) {
         return stageWith(test, zip::file("Lumenweaver.app/../escaped"));
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithASecondTopLevelItem",
       [](PrepareInstallCommand& test) { return stageWith(test, zip::directory("Other.app/")); },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithALinkEntry",
       [](PrepareInstallCommand& test) {
         return stageWith(test, zip::symbolicLink("Lumenweaver.app/Contents/link", "/etc"));
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveWithALinkThatOnlyTheUnpackedLayoutShows",
       [](PrepareInstallCommand& test) {
         return stageWith(test, zip::vmsSymbolicLink("Lumenweaver.app/Contents/link", "/etc"));
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveThatFailsToUnpack",
       [](PrepareInstallCommand& test) {
         // A duplicate name: the extractor would ask before overwriting, and fails.
         return stageWith(test, zip::file("Lumenweaver.app/Contents/Info.plist", "again"));
       },
       sentence(UpdateInstallError::invalidApplicationBundle)},
      {"DiskFillsWhileUnpacking",
       [](PrepareInstallCommand& test) {
         // 64 MiB of zeros in a few KiB of archive, on a 1 MiB disk of its own.
         fs::create_directories(test.staging);
         mountPrivateTmpfs(test.staging, 1 << 20);
         test.stagingOnSmallDisk = true;
         ZipEntry zeros = zip::file("Lumenweaver.app/Contents/Resources/zeros");
         zeros.deflatedZeros = 64 << 20;
         return stageWith(test, zeros);
       },
       sentence(UpdateInstallError::invalidApplicationBundle)},
      {"CandidateOfAnotherTeam",
       [](PrepareInstallCommand& test) {
         return test.stageBundle(test.releaseBundle(
             release("2.4.0", "317"), test.signing.identity(LeafVariant::otherTeam)));
       },
       sentence(UpdateInstallError::wrongSigningTeam)},
      {"CandidateThatGatekeeperRejects",
       [](PrepareInstallCommand& test) {
         return test.stageBundle(
             test.releaseBundle(release("2.4.0", "317"), test.signing.identity(), false));
       },
       sentence(UpdateInstallError::gatekeeperRejected)},
      {"CandidateVersionDiffersFromTheManifest",
       [](PrepareInstallCommand& test) {
         return test.stageBundle(
             test.releaseBundle(release("2.4.1", "317"), test.signing.identity()));
       },
       sentence(UpdateInstallError::wrongReleaseVersion)},
      {"CandidateBuildDiffersFromTheManifest",
       [](PrepareInstallCommand& test) {
         return test.stageBundle(
             test.releaseBundle(release("2.4.0", "318"), test.signing.identity()));
       },
       sentence(UpdateInstallError::wrongReleaseVersion)},
      {"AnEntryMoreThan128LevelsBelowTheBundle",
       [](PrepareInstallCommand& test) {
         return test.stageBundle(test.releaseBundle(releaseNested(129), test.signing.identity()));
       },
       sentence(UpdateInstallError::unsafeArchive)},
      {"ArchiveReplacedAfterStaging",
       [](PrepareInstallCommand& test) {
         const std::string staged = test.stageBundle(test.releaseBundle());
         // Another genuine release of the same version, in place of the staged archive.
         BundleContents other = release("2.4.0", "317");
         other.files.emplace_back("Contents/Resources/other", "y");
         const std::string replacement =
             test.archiveOf(test.entriesOf(test.releaseBundle(other, test.signing.identity())));
         fs::copy_file(replacement, staged + "/LumenweaverUpdate.zip",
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
  const TreeSnapshot before = snapshot();

  const ProgramRun run = prepare(staged, row.currentVersion, row.currentBuild);

  EXPECT_EQ(run.standardOutput, failedLine(row.expectedSentence));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(treeDifference(before, snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, PrepareInstallRefusal, ::testing::ValuesIn(refusalRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::test
