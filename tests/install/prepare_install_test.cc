// UpdateInstaller::prepareInstall in-process, with the real tools of a private
// installation behind seams that record and fail single steps: the order of the
// checks, that nothing is written before the archive has passed both policies, that
// every failure after the preparation directory exists removes it, and that a run
// killed at any step never leaves a record beside an unverified candidate.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/posix/termination.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/artifact_hasher.h"
#include "security/update_manifest_verifier.h"
#include "security/update_security_error.h"
#include "support/bundle_fixture.h"
#include "support/child_process.h"
#include "support/code_signing_fixture.h"
#include "support/fake_system_services.h"
#include "support/fault_injecting_file_system.h"
#include "support/manifest_fixture.h"
#include "support/private_installation.h"
#include "support/raised_case.h"
#include "support/recording_file_system.h"
#include "support/temp_directory.h"
#include "support/test_archive.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::FileOperation;
using test::FileStep;
using Case = UpdateInstallError;

using test::appIdentifier;
const std::string fixedUUID = "0C1F5B8E-2D4A-4C6B-9E7F-1A2B3C4D5E6F";

// The real tools, each run noted as its name and first argument ("zipinfo -1"); one
// tool, by name, can be made impossible to start.
class ToolLog final : public ForwardingProcessRunner {
 public:
  using ForwardingProcessRunner::ForwardingProcessRunner;
  std::vector<std::string> ran;
  std::string unstartable;

  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     std::size_t outputLimit) override {
    note(path, arguments);
    return target_.run(path, arguments, environment, outputLimit);
  }
  ProcessOutcome runWithFileCreationMask(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment,
                                         std::size_t outputLimit, std::uint32_t mask) override {
    note(path, arguments);
    return target_.runWithFileCreationMask(path, arguments, environment, outputLimit, mask);
  }

 private:
  void note(const std::string& path, const std::vector<std::string>& arguments) {
    const std::string name = paths::lastComponent(path);
    ran.push_back(name + (arguments.empty() ? "" : " " + arguments.front()));
    if (name == unstartable) throw std::system_error(ENOENT, std::generic_category(), name);
  }
};

test::BundleContents release(const std::string& version, const std::string& build) {
  test::BundleContents contents;
  contents.infoPlist = test::InfoPlist::release(appIdentifier, version, build);
  return contents;
}

class PrepareInstallTest : public ::testing::Test {
 protected:
  PrepareInstallTest() {
    installation.trustCodeSigningRoot(signing.rootPem());
    installation.trustNotaryRoot(signing.notaryRootPem());
    fs::create_directories(temp / "Applications");
    fs::create_directories(temp / "release");
    installed = test::writeBundle(temp / "Applications", release("2.3.0", "300"));
    test::signBundle(installed, signing.identity(), appIdentifier);
    candidate = test::writeBundle(temp / "release", release("2.4.0", "317"));
    test::signBundle(candidate, signing.identity(), appIdentifier);
    test::notarizeBundle(candidate, signing.notary());
    staged = stage(test::entriesOfTree(temp / "release", "Lumenweaver.app"));
  }

  // Stages an archive of entries under a manifest signed for it; returns the staged
  // directory. Staging goes straight to the disk, past the recording seams.
  std::string stage(const std::vector<test::ZipEntry>& entries) {
    const std::string archive = temp / ("archive-" + std::to_string(++archives) + ".zip");
    test::writeZipArchive(archive, entries);
    UpdateManifest manifest = test::sampleManifest();
    manifest.artifactSHA256 = ArtifactHasher::sha256Hex(posix, archive);
    const ValidatedUpdate update =
        UpdateManifestVerifier::verify(test::signedEnvelope(manifest), installedRelease("2.3.0", 300));
    test::TestPlatform direct{posix, real};
    return paths::parent(
        VerifiedArtifactStager::stage(direct.platform, archive, update, temp / "staging")
            .artifactPath);
  }

  PreparedUpdate prepare(const std::string& stagedDirectory, const std::string& application,
                         const std::string& currentVersion = "2.3.0",
                         std::int64_t currentBuild = 300) {
    return UpdateInstaller::prepareInstall(platform, stagedDirectory,
                                           installedRelease(currentVersion, currentBuild), application);
  }
  static InstalledRelease installedRelease(const std::string& version, std::int64_t build) {
    return {test::testSigningKey().publicKeyBase64, std::string(appIdentifier), version, build};
  }
  PreparedUpdate prepare() { return prepare(staged, installed); }

  std::vector<std::string> preparationsIn(const std::string& directory) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory))
      if (entry.path().filename().string().starts_with("InstallPreparation-"))
        found.push_back(entry.path().string());
    return found;
  }

  test::TempDirectory temp;
  test::PrivateInstallation installation;
  test::CodeSigningFixture signing{"TEAMA12345"};
  PosixFileSystem posix;
  test::FaultInjectingFileSystem faults{posix};
  test::RecordingFileSystem fileSystem{faults};
  PosixSystemServices real;
  test::FakeSystemServices system{installation};  // a fixed UUID when one is set
  test::TestPlatform parts{fileSystem, system};
  ToolLog tools{parts.processes};
  Platform platform{fileSystem, system, tools, parts.codeSigning, parts.tools};
  std::string installed;
  std::string candidate;
  std::string staged;
  int archives = 0;
};

TEST_F(PrepareInstallTest, ChecksInOrderAndWritesOnlyThePreparation) {
  system.uuid = fixedUUID;
  const std::string directory = staged + "/InstallPreparation-" + fixedUUID;
  const std::string record = directory + "/install-preparation.json";

  EXPECT_EQ(prepare(), (PreparedUpdate{directory, directory + "/Lumenweaver.app", record,
                                       "2.4.0", 317}));

  // The installed application is checked before the archive is listed; the candidate's
  // architectures, then Gatekeeper, after it is unpacked.
  EXPECT_EQ(tools.ran, (std::vector<std::string>{"lipo -archs", "zipinfo -1", "zipinfo -l",
                                                 "unzip -qq", "lipo -archs", "spctl --assess"}));
  EXPECT_EQ(fileSystem.steps(), (std::vector<FileStep>{
                                    {FileOperation::createDirectory, directory, ""},
                                    {FileOperation::writeFileAtomically, record, ""},
                                }));
  EXPECT_EQ(test::permissionsOf(directory), 0700u);
  EXPECT_EQ(test::permissionsOf(record), 0600u);
  EXPECT_EQ(loadPreparationReceipt(platform, directory).version, "2.4.0");
  validatePreparationDirectory(platform, directory, staged);
}

// The modes of every item of a tree, by path relative to it.
std::map<std::string, unsigned> modesBelow(const std::string& root) {
  std::map<std::string, unsigned> modes{{".", test::permissionsOf(root)}};
  for (const auto& entry : fs::recursive_directory_iterator(root))
    modes[fs::relative(entry.path(), root).string()] = test::permissionsOf(entry.path());
  return modes;
}

// The program runs under umask 077; what it unpacks must still be usable by the
// machine's other users, and never writable by them, whatever modes the archive
// stores or leaves out. The seal is untouched by any of this: it covers contents.
TEST_F(PrepareInstallTest, TheCandidateIsSharedReadableButWritableOnlyByItsOwner) {
  const std::string executable = "Lumenweaver.app/Contents/MacOS/Lumenweaver";
  const auto releaseEntries = [&] {
    return test::entriesOfTree(temp / "release", "Lumenweaver.app");
  };
  const auto isDirectory = [](const test::ZipEntry& e) { return e.name.ends_with("/"); };
  struct Row {
    const char* name;
    std::function<void(std::vector<test::ZipEntry>&)> vary;
    std::optional<Case> refusal = std::nullopt;  // none: prepared, modes 0755 / 0644
  };
  const std::vector<Row> rows = {
      {"as an archiver on Unix writes it", [](auto&) {}},
      {"no directory entries (zip -D)",
       [&](auto& entries) { std::erase_if(entries, isDirectory); }},
      {"stored modes writable by everyone, setuid, setgid and sticky",
       [&](auto& entries) {
         for (test::ZipEntry& entry : entries) {
           const bool program = entry.name == executable;
           const std::uint32_t mode = isDirectory(entry) ? S_IFDIR | 01777 | S_ISGID
                                      : program          ? S_IFREG | 0777 | S_ISUID | S_ISGID
                                                         : S_IFREG | 0666;
           entry.externalAttributes = mode << 16;
         }
       }},
      // Without stored modes the main executable comes out 0644: a bundle that cannot
      // start is no application.
      {"made on a FAT host: no Unix modes at all",
       [&](auto& entries) {
         for (test::ZipEntry& entry : entries) {
           entry.madeBy = test::zip::msDosHost;
           entry.externalAttributes = isDirectory(entry) ? 0x10 : 0x20;
         }
       },
       Case::invalidApplicationBundle},
  };
  const mode_t previousUmask = ::umask(077);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<test::ZipEntry> entries = releaseEntries();
    row.vary(entries);
    const std::string stagedDirectory = stage(entries);
    if (row.refusal) {
      EXPECT_EQ(test::raisedCase<Case>([&] { prepare(stagedDirectory, installed); }), *row.refusal);
      EXPECT_EQ(preparationsIn(stagedDirectory), std::vector<std::string>{});
      continue;
    }
    const PreparedUpdate prepared = prepare(stagedDirectory, installed);
    const std::map<std::string, unsigned> modes = modesBelow(prepared.applicationURL);
    for (const auto& [path, mode] : modes) {
      const bool directory = fs::is_directory(prepared.applicationURL + "/" + path);
      const bool program = "Lumenweaver.app/" + path == executable;
      EXPECT_EQ(mode, directory || program ? 0755u : 0644u) << path;
    }
    EXPECT_EQ(modes.size(), modesBelow(candidate).size());
    EXPECT_EQ(test::permissionsOf(prepared.directoryURL), 0700u);  // the preparation stays private
  }
  ::umask(previousUmask);
}

TEST_F(PrepareInstallTest, RefusalsBeforeThePreparationWriteNothing) {
  const std::string tampered = temp / "Tampered/Lumenweaver.app";
  fs::create_directories(temp / "Tampered");
  fs::copy(installed, tampered, fs::copy_options::recursive);
  test::writeFile(tampered + "/Contents/Resources/Icon.icns", "changed after signing", 0644);
  auto withEntry = [&](test::ZipEntry entry) {
    auto entries = test::entriesOfTree(temp / "release", "Lumenweaver.app");
    entries.push_back(std::move(entry));
    return stage(entries);
  };
  const std::string linkInside =
      withEntry(test::zip::symbolicLink("Lumenweaver.app/Contents/link", "/etc"));

  struct Row {
    const char* name;
    std::string stagedDirectory;
    std::string application;
    std::string currentVersion;
    std::int64_t currentBuild;
    Case expected;
    std::vector<std::string> toolsRun;
  };
  const std::vector<Row> rows = {
      // Not even the installed application is looked at, let alone the hostile archive.
      {"not newer", linkInside, installed, "2.4.0", 317, Case::wrongReleaseVersion, {}},
      {"installed application not sealed", staged, tampered, "2.3.0", 300,
       Case::invalidCodeSignature, {}},
      {"entry name outside the bundle", withEntry(test::zip::file("Lumenweaver.app/../x")),
       installed, "2.3.0", 300, Case::unsafeArchive, {"lipo -archs", "zipinfo -1"}},
      {"link entry", linkInside, installed, "2.3.0", 300, Case::unsafeArchive,
       {"lipo -archs", "zipinfo -1", "zipinfo -l"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tools.ran.clear();
    fileSystem.clear();
    EXPECT_EQ(test::raisedCase<Case>([&] {
                prepare(row.stagedDirectory, row.application, row.currentVersion,
                        row.currentBuild);
              }),
              row.expected);
    EXPECT_EQ(tools.ran, row.toolsRun);
    EXPECT_EQ(fileSystem.steps(), std::vector<FileStep>{});
    EXPECT_EQ(preparationsIn(row.stagedDirectory), std::vector<std::string>{});
  }
}

// The archive is hashed beside the installed application's checks: an archive changed
// since it was staged is the failure reported, even where the installed application
// fails too, and nothing looks into it.
TEST_F(PrepareInstallTest, AnArchiveChangedSinceStagingIsReportedFirstAndNeverListed) {
  const std::string tampered = temp / "Tampered/Lumenweaver.app";
  fs::create_directories(temp / "Tampered");
  fs::copy(installed, tampered, fs::copy_options::recursive);
  test::writeFile(tampered + "/Contents/Resources/Icon.icns", "changed after signing", 0644);
  const std::string archive = staged + "/LumenweaverUpdate.zip";
  test::writeFile(archive, test::readFile(archive) + "x", 0600);
  for (const std::string& application : {installed, tampered}) {
    SCOPED_TRACE(application);
    tools.ran.clear();
    EXPECT_EQ(test::raisedCase<UpdateSecurityError>([&] { prepare(staged, application); }),
              UpdateSecurityError::artifactHashMismatch);
    EXPECT_EQ(std::count(tools.ran.begin(), tools.ran.end(), "zipinfo -1"), 0);
    EXPECT_EQ(fileSystem.steps(), std::vector<FileStep>{});
    EXPECT_EQ(preparationsIn(staged), std::vector<std::string>{});
  }
}

// The candidate is flushed while it is verified: a candidate the checks reject is the
// failure reported even when its flush fails too, and nothing is left.
TEST_F(PrepareInstallTest, ARejectedCandidateIsReportedBeforeItsFailedFlush) {
  system.uuid = fixedUUID;
  fs::create_directories(temp / "unnotarized");
  const std::string unnotarized =
      test::writeBundle(temp / "unnotarized", release("2.4.0", "317"));
  test::signBundle(unnotarized, signing.identity(), appIdentifier);
  const std::string stagedUnnotarized =
      stage(test::entriesOfTree(temp / "unnotarized", "Lumenweaver.app"));
  faults.failPath(FileOperation::synchronizeDirectory,
                  stagedUnnotarized + "/InstallPreparation-" + fixedUUID + "/Lumenweaver.app", EIO);
  EXPECT_EQ(test::raisedCase<Case>([&] { prepare(stagedUnnotarized, installed); }),
            Case::gatekeeperRejected);
  EXPECT_EQ(preparationsIn(stagedUnnotarized), std::vector<std::string>{});
}

TEST_F(PrepareInstallTest, FailuresAfterThePreparationExistsRemoveIt) {
  system.uuid = fixedUUID;
  const std::string directory = staged + "/InstallPreparation-" + fixedUUID;
  const std::string record = directory + "/install-preparation.json";

  struct Row {
    const char* name;
    std::function<void()> arm;
    int expectedError;
    std::vector<FileStep> steps;  // the first steps taken
    bool left = false;            // whether the preparation directory stays
  };
  const std::vector<Row> rows = {
      {"the directory cannot be created",
       [&] { faults.failCall(FileOperation::createDirectory, 1, EACCES); },
       EACCES,
       {{FileOperation::createDirectory, directory, "", EACCES}}},
      {"the extractor cannot be started",
       [&] { tools.unstartable = "unzip"; },
       ENOENT,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::removeTree, directory, ""}}},
      {"the candidate's modes cannot be narrowed",
       [&] { faults.failPath(FileOperation::openDirectory, directory + "/Lumenweaver.app", EIO); },
       EIO,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::removeTree, directory, ""}}},
      {"the verified candidate cannot be made durable: no record beside it",
       [&] {
         faults.failPath(FileOperation::synchronizeDirectory, directory + "/Lumenweaver.app", EIO);
       },
       EIO,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::removeTree, directory, ""}}},
      {"the record cannot be written",
       [&] { faults.failCall(FileOperation::writeFileAtomically, 1, ENOSPC); },
       ENOSPC,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::writeFileAtomically, record, "", ENOSPC},
        {FileOperation::removeTree, directory, ""}}},
      // The failure reported is the one that caused the removal, not the removal's; a
      // failed removal is retried item by item (steps beyond those listed), which
      // removes the directory in the end.
      {"the removal fails, out of descriptors",
       [&] {
         faults.failCall(FileOperation::writeFileAtomically, 1, ENOSPC);
         faults.failCall(FileOperation::removeTree, 1, EMFILE);
       },
       ENOSPC,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::writeFileAtomically, record, "", ENOSPC},
        {FileOperation::removeTree, directory, "", EMFILE}}},
      {"every removal fails",
       [&] {
         faults.failCall(FileOperation::writeFileAtomically, 1, ENOSPC);
         faults.failCall(FileOperation::removeTree, 0, EACCES);
       },
       ENOSPC,
       {{FileOperation::createDirectory, directory, ""},
        {FileOperation::writeFileAtomically, record, "", ENOSPC},
        {FileOperation::removeTree, directory, "", EACCES}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    faults.clear();
    fileSystem.clear();
    tools.unstartable.clear();
    row.arm();
    EXPECT_EQ(test::systemErrorOf([&] { prepare(); }), row.expectedError);
    std::vector<FileStep> steps = fileSystem.steps();
    if (steps.size() > row.steps.size()) steps.resize(row.steps.size());
    EXPECT_EQ(steps, row.steps);
    EXPECT_EQ(test::exists(directory), row.left);
    fs::remove_all(directory);
  }
}

TEST_F(PrepareInstallTest, AKilledRunNeverLeavesARecordBesideAnUnverifiedCandidate) {
  const test::TreeSnapshot release = test::snapshotTree(candidate);
  // One complete preparation, for its record's bytes.
  const std::string expectedRecord = [&] {
    const PreparedUpdate prepared = prepare();
    const std::string bytes = test::readFile(prepared.receiptURL);
    fs::remove_all(prepared.directoryURL);
    return bytes;
  }();

  bool sawInertPreparation = false;  // a kill landed between unpacking and the record
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed before mutating step " + std::to_string(step));
    const test::ChildOutcome outcome = test::runInChild([&] {
      faults.killAtMutatingStep(faults.mutatingSteps() + step);  // counts are kept
      prepare();
    });
    for (const auto& directory : preparationsIn(staged)) {
      const std::string record = directory + "/install-preparation.json";
      if (!test::exists(record)) {  // inert: nothing can read it as prepared
        sawInertPreparation = true;
        continue;
      }
      EXPECT_EQ(test::readFile(record), expectedRecord) << directory;
      EXPECT_EQ(test::treeDifference(release, test::snapshotTree(directory + "/Lumenweaver.app")),
                "")
          << directory;
    }
    if (!outcome.killed()) {
      EXPECT_TRUE(outcome.succeeded());
      break;
    }
  }

  EXPECT_TRUE(sawInertPreparation);

  // Whatever the killed runs left, a new run prepares beside it and touches none of it.
  const test::TreeSnapshot before = test::snapshotTree(staged);
  const PreparedUpdate prepared = prepare();
  test::TreeSnapshot after = test::snapshotTree(staged);
  const std::string relative = paths::lastComponent(prepared.directoryURL);
  std::erase_if(after, [&](const auto& item) {
    return item.first == relative || item.first.starts_with(relative + "/");
  });
  EXPECT_EQ(test::treeDifference(before, after), "");
}

// A stop request (SIGTERM) at any step either ends the run with its clean-up done or
// comes after the last point that honours it, when the run completes: never a
// preparation without its record.
TEST_F(PrepareInstallTest, AStopRequestAtAnyStepLeavesNoUnfinishedPreparation) {
  constexpr int stopped = 3;
  int stoppedRuns = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("stop requested at mutating step " + std::to_string(step));
    const test::ChildOutcome outcome = test::runInChild([&] {
      Termination::installHandlers();
      faults.signalAtMutatingStep(faults.mutatingSteps() + step, SIGTERM);
      try {
        prepare();
      } catch (const TerminationRequested&) {
        ::_exit(stopped);
      }
    });
    for (const auto& directory : preparationsIn(staged))
      EXPECT_TRUE(test::exists(directory + "/install-preparation.json")) << directory;
    if (outcome.succeeded()) break;
    ASSERT_EQ(outcome.exitCode, stopped);
    ++stoppedRuns;
  }
  EXPECT_GT(stoppedRuns, 0);
}

}  // namespace
}  // namespace lw
