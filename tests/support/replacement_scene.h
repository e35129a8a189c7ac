#pragma once
// Shared set-up for the replacement tests: small application bundles on disk, a
// code-signing service and tool runner whose verdicts the test chooses per bundle path,
// and a file-system chain that fails chosen calls and records every mutating one.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/application_replacement.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "support/fault_injecting_file_system.h"
#include "support/file_operation.h"
#include "support/recording_file_system.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw::test {

inline constexpr const char* testAppIdentifier = "com.lumenweaver.desktop";
inline constexpr const char* testTeam = "TEAMID1234";
inline constexpr const char* replacementUUID = "0D1E2F30-4152-4637-8899-AABBCCDDEEFF";

// A bundle with an XML Info.plist, a main executable and `resources` resource files whose
// content names the version, so two releases differ in every file.
inline void writeTestBundle(const std::string& path, const std::string& version, std::int64_t build,
                            int resources = 3, const std::string& identifier = testAppIdentifier) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  std::filesystem::create_directories(path + "/Contents/Resources");
  writeFile(path + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleIdentifier</key><string>" +
                identifier +
                "</string>\n"
                "<key>CFBundleShortVersionString</key><string>" +
                version +
                "</string>\n"
                "<key>CFBundleVersion</key><string>" +
                std::to_string(build) +
                "</string>\n"
                "<key>CFBundlePackageType</key><string>APPL</string>\n"
                "<key>CFBundleExecutable</key><string>Lumenweaver</string>\n"
                "</dict></plist>\n",
            0644);
  writeFile(path + "/Contents/MacOS/Lumenweaver", "executable " + version, 0755);
  for (int i = 0; i < resources; ++i)
    writeFile(path + "/Contents/Resources/r" + std::to_string(i),
              "resource " + std::to_string(i) + " of " + version, 0644);
}

// The tree at root (see snapshotTree), or an empty snapshot when nothing is there.
inline TreeSnapshot snapshotOf(const std::string& root) {
  return exists(root) ? snapshotTree(root) : TreeSnapshot{};
}

// The path with every link resolved, as the fakes below report and judge the bundles
// they are shown: the replacement shows them through its open directory
// (/proc/<pid>/fd/<n>/./name), the tests name them by their place on disk.
inline std::string resolvedPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// Names in directory that begin with ".Lumenweaver.".
inline std::vector<std::string> hiddenItemsIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".Lumenweaver.")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The code-signing service, signed by testTeam: a bundle's seal is valid when its whole
// tree is exactly one of the `sealed` trees (every file with its content, nothing more),
// and `rejects` does not single out its path.
class SealCheckingCodeSigning final : public CodeSigningServices {
 public:
  std::vector<TreeSnapshot> sealed;
  std::function<bool(const std::string& bundlePath)> rejects = [](const std::string&) {
    return false;
  };

  bool sealIsValid(const std::string& bundlePath) const {
    const TreeSnapshot tree = snapshotOf(resolvedPath(bundlePath));
    return std::find(sealed.begin(), sealed.end(), tree) != sealed.end();
  }

  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t,
                                     std::unique_ptr<StaticCode>& code) override {
    code = std::make_unique<Code>(bundlePath);
    return codeSigningSuccess;
  }
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t,
                                  const CodeRequirement*) override {
    const std::string path = resolvedPath(static_cast<Code&>(code).path);
    return sealIsValid(path) && !rejects(path) ? codeSigningSuccess : -67061;
  }
  CodeSigningStatus copySigningInformation(
      StaticCode&, std::uint32_t, std::optional<SigningInformation>& information) override {
    information = SigningInformation{testTeam};
    return codeSigningSuccess;
  }
  CodeSigningStatus createRequirement(const std::string&, std::uint32_t,
                                      std::unique_ptr<CodeRequirement>& requirement) override {
    requirement = std::make_unique<CodeRequirement>();
    return codeSigningSuccess;
  }

 private:
  struct Code final : StaticCode {
    explicit Code(std::string p) : path(std::move(p)) {}
    std::string path;
  };
};

// lipo answers both architectures; spctl accepts unless `gatekeeperRejects` says
// otherwise, and records what it assessed. Nothing is started for real.
class AssessmentRecordingRunner final : public ProcessRunner {
 public:
  std::function<bool(const std::string& bundlePath)> gatekeeperRejects = [](const std::string&) {
    return false;
  };
  explicit AssessmentRecordingRunner(std::vector<std::string>& events) : events_(events) {}
  std::vector<std::string> assessed;  // bundle paths, in order
  std::vector<std::vector<std::string>> launches;
  std::function<void()> onLaunch = [] {};

  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>&, std::size_t) override {
    ProcessOutcome outcome;
    if (path.ends_with("/lipo")) {
      outcome.output = "x86_64 arm64\n";
    } else if (path.ends_with("/spctl")) {
      const std::string bundle = resolvedPath(arguments.back());
      assessed.push_back(bundle);
      events_.push_back("assess " + bundle);
      if (gatekeeperRejects(bundle)) outcome.exitStatus = 3;
    } else {
      throw std::system_error(ENOENT, std::generic_category(), path);
    }
    return outcome;
  }
  void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>&) override {
    std::vector<std::string> launch{path};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    launches.push_back(launch);
    onLaunch();
  }

 private:
  std::vector<std::string>& events_;
};

// The front of the scene's file-system chain: says whether D may be written (as root,
// the real access test always says yes), and notes after how many recorded steps each
// flush of D came, so a test can see that every move is flushed before the next.
class DestinationGate final : public ForwardingFileSystem {
 public:
  DestinationGate(FileSystem& target, const RecordingFileSystem& recording)
      : ForwardingFileSystem(target), recording_(recording) {}

  bool writable = true;
  std::vector<std::size_t> flushesAfterStep;
  std::function<void(const std::string& path)> afterOpen = [](const std::string&) {};

  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    auto directory = std::make_unique<GatedDirectory>(target_.openDirectory(path), *this);
    afterOpen(path);
    return directory;
  }

 private:
  class GatedDirectory final : public ForwardingDirectory {
   public:
    GatedDirectory(std::unique_ptr<Directory> target, DestinationGate& gate)
        : ForwardingDirectory(std::move(target)), gate_(gate) {}
    bool isWritable() override { return gate_.writable && target_->isWritable(); }
    void synchronize() override {
      target_->synchronize();
      gate_.flushesAfterStep.push_back(gate_.recording_.steps().size());
    }
    // Ends with the flush of D itself.
    void flushTree(const std::string& name) override {
      target_->flushTree(name);
      gate_.flushesAfterStep.push_back(gate_.recording_.steps().size());
    }

   private:
    DestinationGate& gate_;
  };

  const RecordingFileSystem& recording_;
};

// The recorded steps as short text with paths relative to root: "exchange A B",
// "rename A B", "copy A B", "remove A", a failed one ending in " [fails]".
inline std::vector<std::string> describeSteps(const std::vector<FileStep>& steps,
                                              const std::string& root) {
  const auto shown = [&](const std::string& path) {
    return path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
  };
  std::vector<std::string> lines;
  for (const auto& step : steps) {
    std::string line;
    switch (step.operation) {
      case FileOperation::copyTree:
        line = "copy";
        break;
      case FileOperation::exchangeItems:
        line = "exchange";
        break;
      case FileOperation::renameWithoutReplacing:
        line = "rename";
        break;
      case FileOperation::removeTree:
        line = "remove";
        break;
      case FileOperation::removeContents:
        line = "empty";
        break;
      case FileOperation::removeEmptyDirectory:
        line = "rmdir";
        break;
      case FileOperation::renameItem:
        line = "plain-rename";
        break;
      default:
        line = std::string(operationName(step.operation));
        break;
    }
    line += " " + shown(step.path);
    if (!step.otherPath.empty()) line += " " + shown(step.otherPath);
    if (step.error == EINVAL && step.operation == FileOperation::exchangeItems)
      line += " [unsupported]";
    else if (step.error != 0)
      line += " [fails]";
    lines.push_back(line);
  }
  return lines;
}

// A fixed UUID, so hidden names are known; a probe and a monotonic clock the test
// controls (sleeping advances the clock); every probe and sleep goes into `events`.
class ScriptedServices final : public ForwardingSystemServices {
 public:
  explicit ScriptedServices(std::vector<std::string>& events)
      : ForwardingSystemServices(real_), events_(events) {}

  std::string uuid = replacementUUID;
  // UUIDs handed out after the first; uuid again when empty.
  std::vector<std::string> laterUUIDs;
  std::function<int(std::int32_t)> probe = [](std::int32_t) { return ESRCH; };

  std::string randomUUID() override {
    if (handedOut_++ == 0 || laterUUIDs.empty()) return uuid;
    std::string next = laterUUIDs.front();
    laterUUIDs.erase(laterUUIDs.begin());
    return next;
  }
  std::chrono::nanoseconds monotonicNow() override { return now_; }
  void sleepFor(std::chrono::microseconds duration) override { now_ += duration; }
  int probeProcess(std::int32_t processIdentifier) override {
    events_.push_back("probe " + std::to_string(processIdentifier));
    return probe(processIdentifier);
  }
  // The scripted probe answers for the parent: no pidfd wait on a made-up identifier.
  ProcessExitWait waitForProcessExit(std::int32_t, std::chrono::nanoseconds) override {
    return ProcessExitWait::unavailable;
  }

 private:
  PosixSystemServices real_;
  std::vector<std::string>& events_;
  std::chrono::nanoseconds now_{};
  int handedOut_ = 0;
};

// An installed 2.3.0 (300) in D, a candidate 2.4.0 (317) elsewhere, and a Platform built
// from the fakes above over the real file system. One per test case (or table row).
struct ReplacementScene {
  ReplacementScene() {
    writeTestBundle(installed, "2.3.0", 300);
    writeTestBundle(candidate, "2.4.0", 317, 4);
    previousTree = snapshotOf(installed);
    newTree = snapshotOf(candidate);
    codeSigning.sealed = {previousTree, newTree};
  }

  BundleExpectations expected() const {
    return {testAppIdentifier, "2.4.0", 317, std::string(testTeam), true};
  }
  static std::string incomingName() {
    return std::string(".Lumenweaver.incoming.") + replacementUUID + ".app";
  }
  static std::string backupName() {
    return std::string(".Lumenweaver.backup.") + replacementUUID + ".app";
  }
  std::string incoming() const { return destination + "/" + incomingName(); }
  std::vector<std::string> steps() const { return describeSteps(recording.steps(), temp.path()); }
  // Every exchange fails with EINVAL, as on file systems that cannot swap two names.
  void withoutExchange() { faults.inject({FileOperation::exchangeItems, EINVAL, 0}); }
  std::string backup() const { return destination + "/" + backupName(); }

  // Holds I, replaces it and removes what the replacement set aside, as a run does.
  void replace(const std::string& installedPath) {
    HeldApplication held = openInstalledApplication(platform, installedPath);
    replaceApplication(platform, held, candidate, expected()).run(1);
  }
  void replace() { replace(installed); }

  TempDirectory temp;
  std::string destination = temp / "Applications";
  std::string installed = destination + "/Lumenweaver.app";
  std::string candidate = temp / "prep/Lumenweaver.app";
  TreeSnapshot previousTree;
  TreeSnapshot newTree;

  std::vector<std::string> events;  // probes and Gatekeeper runs, in order
  PosixFileSystem posix;
  FaultInjectingFileSystem faults{posix};
  RecordingFileSystem recording{faults};
  DestinationGate fileSystem{recording, recording};
  ScriptedServices system{events};
  SealCheckingCodeSigning codeSigning;
  AssessmentRecordingRunner tools{events};
  SystemTools toolTable{InstallationLayout::forExecutable(system.executablePath())};
  Platform platform{fileSystem, system, tools, codeSigning, toolTable};
};

}  // namespace lw::test
