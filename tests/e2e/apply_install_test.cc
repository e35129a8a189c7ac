// apply-install through a private installation of the built program: a release signed,
// staged and prepared at test time, a parent process the test starts, a recording
// launcher in place of `open`. Each run is judged by what the caller can see: standard
// output and error, the exit status, the result file, the launcher's log and the
// installed application.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/system_services.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/sha256.h"
#include "security/update_manifest_verifier.h"
#include "support/apply_install_line.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/manifest_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/replacement_scene.h"
#include "support/signed_release_run.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"
#include "support/test_platform.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string successMessage = "Lumenweaver was updated successfully.";
const std::string notInstalled = "The update was not installed.";
constexpr unsigned nobody = 65534;

std::string sentence(UpdateInstallError error) { return std::string(errorDescription(error)); }

// A process standing for the application: gone before the run, gone after `lifetime`,
// or there until the test ends. It is reaped the moment it exits, as the application's
// own parent would, so that its identifier then answers "no such process".
class ParentProcess {
 public:
  enum class Kind { exited, exitsAfter, neverExits };
  explicit ParentProcess(Kind kind, std::chrono::seconds lifetime = 0s) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (kind == Kind::exitsAfter) ::sleep(static_cast<unsigned>(lifetime.count()));
      if (kind == Kind::neverExits)
        for (;;) ::pause();
      ::_exit(0);
    }
    if (kind == Kind::exited) {
      reap();
    } else {
      reaper_ = std::thread([this] { reap(); });
    }
  }
  ~ParentProcess() {
    if (reaper_.joinable()) {
      ::kill(pid_, SIGKILL);
      reaper_.join();
    }
  }
  std::string identifier() const { return std::to_string(pid_); }

 private:
  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid_ = -1;
  std::thread reaper_;
};

class ApplyInstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    installation.trustCodeSigningRoot(signing.rootPem());
    installation.trustNotaryRoot(signing.notaryRootPem());
    // Writable by everyone, so that the launcher can log even when the program runs
    // as another user.
    fs::create_directory(logs);
    fs::permissions(logs, fs::perms::all);
    installation.replaceTool("open",
                             "#!/bin/sh\n{ printf run; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                             "done; printf '\\n'; } >> " +
                                 launches + "\n");

    fs::create_directories(temp / "Applications");
    makeSignedRelease(signing, installed, "2.3.0", "300");
    makeSignedRelease(signing, temp / "release/Lumenweaver.app", "2.4.0", "317");
    previousTree = snapshotOf(installed);
    newTree = snapshotOf(temp / "release/Lumenweaver.app");
    staged = stageSignedArchive(
        zipApplicationIn(temp / "release", temp / "LumenweaverUpdate.zip"), staging);
    preparation = prepareThroughProgram(installation, staged, installed);
  }

  std::vector<std::string> arguments(const std::string& parent) const {
    return applyInstallLine({.stagedDirectory = staged,
                             .preparationDirectory = preparation,
                             .installedApp = installed,
                             .parentPid = parent,
                             .resultFile = resultFile});
  }
  ProgramRun apply(const std::string& parent) {
    return runProgram(installation.program(), arguments(parent));
  }

  // The record's exact form: canonical members completedAt, message and succeeded, no
  // line feed, mode 0600, and a time stamp of this very run.
  void expectRecord(bool succeeded, const std::string& message) {
    expectRecordIn(resultFile, succeeded, message);
  }
  void expectRecordIn(const std::string& file, bool succeeded, const std::string& message) {
    ASSERT_TRUE(exists(file));
    const std::string bytes = readFile(file);
    const std::string tail =
        ",\"message\":\"" + message + "\",\"succeeded\":" + (succeeded ? "true" : "false") + "}";
    ASSERT_TRUE(bytes.starts_with("{\"completedAt\":") && bytes.ends_with(tail)) << bytes;
    const std::string number = bytes.substr(15, bytes.size() - 15 - tail.size());
    EXPECT_TRUE(std::regex_match(number, std::regex("[0-9]+\\.[0-9]+"))) << number;
    const double sinceReference =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        978307200.0;
    EXPECT_NEAR(std::stod(number), sinceReference, 120.0);
    EXPECT_EQ(permissionsOf(file), 0600u);
  }

  // The launcher's log once it has been started: every start is one line.
  std::vector<std::string> launchLog(bool expectOne = true) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (expectOne && !exists(launches) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // a second start would show by now
    std::vector<std::string> lines;
    if (!exists(launches)) return lines;
    std::istringstream log(readFile(launches));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  void expectRelaunchedOnce() {
    EXPECT_EQ(launchLog(), std::vector<std::string>{"run [-a] [" + installed + "]"});
  }

  void expectInstalledUntouched() {
    EXPECT_TRUE(snapshotOf(installed) == previousTree);
    EXPECT_TRUE(hiddenItemsIn(temp / "Applications").empty());
    EXPECT_TRUE(exists(preparation + "/install-preparation.json"));
    EXPECT_TRUE(exists(preparation + "/Lumenweaver.app/Contents/Info.plist"));
  }

  TempDirectory temp;
  CodeSigningFixture signing;
  PrivateInstallation installation;
  std::string logs = temp / "logs";
  std::string launches = logs + "/launches";
  std::string installed = temp / "Applications/Lumenweaver.app";
  std::string staging = temp / "staging";
  std::string resultFile = staging + "/last-install-result.json";
  std::string staged;
  std::string preparation;
  TreeSnapshot previousTree;
  TreeSnapshot newTree;
};

TEST_F(ApplyInstallRun, AParentAlreadyGoneIsNotWaitedForAndTheReleaseIsInstalled) {
  ParentProcess parent(ParentProcess::Kind::exited);
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = apply(parent.identifier());

  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 0);
  expectRecord(true, successMessage);
  EXPECT_TRUE(snapshotOf(installed) == newTree);
  EXPECT_FALSE(exists(staged));
  EXPECT_TRUE(hiddenItemsIn(temp / "Applications").empty());
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, AParentThatExitsAfterTwoSecondsIsWaitedFor) {
  ParentProcess parent(ParentProcess::Kind::exitsAfter, 2s);
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = apply(parent.identifier());

  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.exitStatus, 0);
  expectRecord(true, successMessage);
  EXPECT_TRUE(snapshotOf(installed) == newTree);
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, AParentThatNeverExitsIsGivenThirtySeconds) {
  ParentProcess parent(ParentProcess::Kind::neverExits);
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = apply(parent.identifier());

  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  EXPECT_EQ(run.standardOutput, failedLine(sentence(UpdateInstallError::parentDidNotExit)));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  expectRecord(false, sentence(UpdateInstallError::parentDidNotExit));
  expectInstalledUntouched();
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, ARecordThatDiffersFromTheStagedManifestIsRefused) {
  const std::string recordPath = preparation + "/install-preparation.json";
  const std::string original = readFile(recordPath);
  struct Case {
    std::string from, to;
    UpdateInstallError error;
  };
  const std::vector<Case> cases = {
      {"\"version\":\"2.4.0\"", "\"version\":\"2.4.1\"", UpdateInstallError::unsafePreparation},
      {"\"build\":317", "\"build\":316", UpdateInstallError::unsafePreparation},
      {"\"artifactSHA256\":\"", "\"artifactSHA256\":\"0", UpdateInstallError::unsafePreparation},
      {"\"candidateDirectoryName\":\"Lumenweaver.app\"", "\"candidateDirectoryName\":\"Other.app\"",
       UpdateInstallError::unsafePreparation},
      {"\"applicationIdentifier\":\"com.lumenweaver.desktop\"",
       "\"applicationIdentifier\":\"com.lumenweaver.other\"",
       UpdateInstallError::wrongApplicationIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string edited = original;
    ASSERT_NE(edited.find(c.from), std::string::npos);
    edited.replace(edited.find(c.from), c.from.size(), c.to);
    writeFile(recordPath, edited, 0600);
    fs::remove(launches);
    ParentProcess parent(ParentProcess::Kind::exited);

    const ProgramRun run = apply(parent.identifier());

    EXPECT_EQ(run.standardOutput, failedLine(sentence(c.error)));
    EXPECT_EQ(run.exitStatus, 1);
    expectRecord(false, sentence(c.error));
    expectInstalledUntouched();
    expectRelaunchedOnce();
  }
}

TEST_F(ApplyInstallRun, AnotherApplicationIdentifierIsRefused) {
  ParentProcess parent(ParentProcess::Kind::exited);
  std::vector<std::string> line = arguments(parent.identifier());
  line[4] = "com.lumenweaver.other";
  const ProgramRun run = runProgram(installation.program(), line);
  // The record names the prepared application, not this one.
  EXPECT_EQ(run.standardOutput, failedLine(sentence(UpdateInstallError::wrongApplicationIdentity)));
  expectRecord(false, sentence(UpdateInstallError::wrongApplicationIdentity));
  expectInstalledUntouched();
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, ADirectoryTheUserCannotWriteIsRefusedWithNothingCreatedInIt) {
  // Everything but D belongs to the unprivileged user; D and I stay root's (0755).
  fs::permissions(temp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(installation.prefix(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& item : fs::recursive_directory_iterator(installation.prefix()))
    fs::permissions(item.path(), fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
  for (const auto& root : {staging}) {
    ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
    for (const auto& item : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(item.path().c_str(), nobody, nobody), 0);
  }
  fs::permissions(temp / "Applications", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  ParentProcess parent(ParentProcess::Kind::exited);

  const ProgramRun run =
      runProgramAsUser(nobody, installation.program(), arguments(parent.identifier()));

  EXPECT_EQ(run.standardOutput, failedLine(sentence(UpdateInstallError::destinationNotWritable)));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitStatus, 1);
  expectRecord(false, sentence(UpdateInstallError::destinationNotWritable));
  expectInstalledUntouched();
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "Applications"), fs::directory_iterator()),
            1);
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, GatekeeperRejectingTheIncomingCopyLeavesNothingBehind) {
  // A counting Gatekeeper that rejects only the copy beside the installed application.
  const std::string assessed = logs + "/assessed";
  fs::copy_file(installation.tool("spctl"), installation.tool("spctl.real"));
  installation.replaceTool("spctl",
                           "#!/bin/sh\nprintf '%s\\n' \"$5\" >> " + assessed +
                               "\ncase \"$5\" in */.Lumenweaver.incoming.*) exit 3;; esac\nexec " +
                               installation.tool("spctl.real") + " \"$@\"\n");
  ParentProcess parent(ParentProcess::Kind::exited);

  const ProgramRun run = apply(parent.identifier());

  EXPECT_EQ(run.standardOutput, failedLine(sentence(UpdateInstallError::gatekeeperRejected)));
  expectRecord(false, sentence(UpdateInstallError::gatekeeperRejected));
  expectInstalledUntouched();
  // The candidate before and after the wait, then the incoming copy, and no more.
  std::istringstream log(readFile(assessed));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], preparation + "/Lumenweaver.app");
  EXPECT_EQ(lines[1], preparation + "/Lumenweaver.app");
  EXPECT_TRUE(paths::lastComponent(lines[2]).starts_with(".Lumenweaver.incoming.")) << lines[2];
  expectRelaunchedOnce();
}

TEST_F(ApplyInstallRun, AMissingResultDirectoryIsCreatedPrivateAndASecondRunReplacesTheRecord) {
  // A staged directory in a staging area that does not exist: the installer fails, and
  // the directories up to the result file are made for its record.
  ParentProcess parent(ParentProcess::Kind::exited);
  std::vector<std::string> line = arguments(parent.identifier());
  const std::string area = temp / "missing/area";
  line[10] = area + "/2.4.0-317-X";
  line[12] = area + "/2.4.0-317-X/InstallPreparation-Y";
  line[18] = area + "/last-install-result.json";
  const ProgramRun failed = runProgram(installation.program(), line);
  EXPECT_EQ(failed.standardOutput, failedLine("The update check failed safely."));
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(permissionsOf(temp / "missing"), 0700u);
  EXPECT_EQ(permissionsOf(area), 0700u);
  expectRecordIn(area + "/last-install-result.json", false, notInstalled);
  EXPECT_EQ(launchLog().size(), 1u);
  fs::remove(launches);

  // In the real staging area: a refusal first, then the install; each record replaces
  // the one before it whole.
  const std::string recordPath = preparation + "/install-preparation.json";
  const std::string original = readFile(recordPath);
  std::string edited = original;
  edited.replace(edited.find("\"build\":317"), 11, "\"build\":316");
  writeFile(recordPath, edited, 0600);
  apply(parent.identifier());
  expectRecord(false, sentence(UpdateInstallError::unsafePreparation));
  writeFile(recordPath, original, 0600);
  EXPECT_EQ(apply(parent.identifier()).exitStatus, 0);
  expectRecord(true, successMessage);
}

// The program makes its own umask private and ignores some signals; the launcher it
// starts gets the umask the program was started with, every signal at its default and
// none blocked, which the launcher passes on to the application.
TEST_F(ApplyInstallRun, TheLauncherGetsTheStartupUmaskAndDefaultSignals) {
  const std::string state = logs + "/launcher-state";
  installation.replaceTool("open",
                           "#!/bin/sh\n/bin/grep -E '^(Umask|SigBlk|SigIgn)' "
                           "/proc/self/status > " +
                               state + ".tmp\nmv " + state + ".tmp " + state + "\n");
  ParentProcess parent(ParentProcess::Kind::exited);
  std::vector<std::string> shell{"-c", "umask 027; trap '' USR1; exec \"$0\" \"$@\"",
                                 installation.program()};
  for (const std::string& argument : arguments(parent.identifier())) shell.push_back(argument);
  const ProgramRun run = runProgram("/bin/sh", shell);
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
  expectRecord(true, successMessage);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!exists(state) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(exists(state));
  EXPECT_EQ(readFile(state),
            "Umask:\t0027\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ApplyInstallRun, ACommandLineThatDoesNotParseWritesNothingAndRelaunchesNothing) {
  const ProgramRun run = apply("1");
  EXPECT_EQ(run.standardOutput, invalidConfigurationLine);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(exists(resultFile));
  EXPECT_TRUE(launchLog(false).empty());
  expectInstalledUntouched();
}

}  // namespace
}  // namespace lw::test
