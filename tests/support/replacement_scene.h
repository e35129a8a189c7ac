#pragma once
// Shared set-up for the replacement tests: small application bundles on disk, a
// code-signing service and tool runner whose verdicts the test chooses per bundle path,
// and a file system that records every mutating call and can fail one chosen call.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "platform/file_system.h"
#include "platform/system_services.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw::test {

inline constexpr const char* testAppIdentifier = "com.lumenweaver.desktop";
inline constexpr const char* testTeam = "TEAMID1234";
inline constexpr const char* replacementUUID = "0D1E2F30-4152-4637-8899-AABBCCDDEEFF";

// A bundle with an XML Info.plist, a main executable and `resources` resource files whose
// content names the version, so two releases differ in every file.
inline void writeTestBundle(const std::string& path, const std::string& version,
                            std::int64_t build, int resources = 3,
                            const std::string& identifier = testAppIdentifier) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  std::filesystem::create_directories(path + "/Contents/Resources");
  writeFile(path + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
            "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
            "<key>CFBundleVersion</key><string>" + std::to_string(build) + "</string>\n"
            "<key>CFBundlePackageType</key><string>APPL</string>\n"
            "<key>CFBundleExecutable</key><string>Lumenweaver</string>\n"
            "</dict></plist>\n", 0644);
  writeFile(path + "/Contents/MacOS/Lumenweaver", "executable " + version, 0755);
  for (int i = 0; i < resources; ++i)
    writeFile(path + "/Contents/Resources/r" + std::to_string(i),
              "resource " + std::to_string(i) + " of " + version, 0644);
}

// Every item below root by relative path: a directory as "dir", a file as its content.
// Two equal snapshots are the same complete tree.
using TreeSnapshot = std::map<std::string, std::string>;
inline TreeSnapshot snapshotOf(const std::string& root) {
  TreeSnapshot snapshot;
  if (!exists(root)) return snapshot;
  snapshot["."] = "dir";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    snapshot[relative] = entry.is_directory() ? "dir" : readFile(entry.path().string());
  }
  return snapshot;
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
class FakeCodeSigning final : public CodeSigningServices {
 public:
  std::vector<TreeSnapshot> sealed;
  std::function<bool(const std::string& bundlePath)> rejects = [](const std::string&) {
    return false;
  };

  bool sealIsValid(const std::string& bundlePath) const {
    const TreeSnapshot tree = snapshotOf(bundlePath);
    return std::find(sealed.begin(), sealed.end(), tree) != sealed.end();
  }

  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t,
                                     std::unique_ptr<StaticCode>& code) override {
    code = std::make_unique<Code>(bundlePath);
    return codeSigningSuccess;
  }
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t,
                                  const CodeRequirement*) override {
    const std::string& path = static_cast<Code&>(code).path;
    return sealIsValid(path) && !rejects(path) ? codeSigningSuccess : -67061;
  }
  CodeSigningStatus copySigningInformation(StaticCode&, std::uint32_t,
                                           std::optional<SigningInformation>& information) override {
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
class FakeToolRunner final : public ProcessRunner {
 public:
  std::function<bool(const std::string& bundlePath)> gatekeeperRejects =
      [](const std::string&) { return false; };
  explicit FakeToolRunner(std::vector<std::string>& events) : events_(events) {}
  std::vector<std::string> assessed;  // bundle paths, in order
  std::vector<std::vector<std::string>> launches;
  std::function<void()> onLaunch = [] {};

  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>&, std::size_t) override {
    ProcessOutcome outcome;
    if (path.ends_with("/lipo")) {
      outcome.output = "x86_64 arm64\n";
    } else if (path.ends_with("/spctl")) {
      assessed.push_back(arguments.back());
      events_.push_back("assess " + arguments.back());
      if (gatekeeperRejects(arguments.back())) outcome.exitStatus = 3;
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

enum class FileOperation {
  copyTree,
  exchangeItems,
  renameWithoutReplacing,
  removeTree,
  synchronizeDirectory,
  openForReading,
  itemStatus,
  writeFileAtomically,
};

// One planned failure: the nth call (1-based) of an operation, counting only calls on a
// path that ends in pathSuffix when one is given, fails with `error`.
struct FileFault {
  FileOperation operation;
  int nth = 1;
  int error = EIO;
  std::string pathSuffix;
};

// Records each mutating call as text, with paths shown relative to `root`
// ("exchange A B", a failed one marked " [fails]"), and fails the calls that `faults`
// name. With killAfter = N it raises SIGKILL in the calling process right after its
// Nth mutating call has returned.
class RecordingFaultyFileSystem final : public ForwardingFileSystem {
 public:
  RecordingFaultyFileSystem(FileSystem& target, std::string root)
      : ForwardingFileSystem(target), root_(std::move(root)) {}

  std::vector<FileFault> faults;
  int killAfter = 0;
  bool writable = true;
  bool exchangeUnsupported = false;  // every exchange fails with EINVAL, as on some file systems
  std::vector<std::string> calls;

  bool isWritable(const std::string& path) override {
    return writable && target_.isWritable(path);
  }
  FileStatus itemStatus(const std::string& path) override {
    maybeFail(FileOperation::itemStatus, path);
    return target_.itemStatus(path);
  }
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override {
    maybeFail(FileOperation::openForReading, path);
    return target_.openForReading(path, follow);
  }
  void copyTree(const std::string& from, const std::string& to) override {
    mutate(FileOperation::copyTree, to, "copy " + shown(from) + " " + shown(to),
           [&] { target_.copyTree(from, to); });
  }
  void exchangeItems(const std::string& first, const std::string& second) override {
    if (exchangeUnsupported) {
      calls.push_back("exchange " + shown(first) + " " + shown(second) + " [unsupported]");
      throw std::system_error(EINVAL, std::generic_category());
    }
    mutate(FileOperation::exchangeItems, second, "exchange " + shown(first) + " " + shown(second),
           [&] { target_.exchangeItems(first, second); });
  }
  void renameWithoutReplacing(const std::string& from, const std::string& to) override {
    mutate(FileOperation::renameWithoutReplacing, from, "rename " + shown(from) + " " + shown(to),
           [&] { target_.renameWithoutReplacing(from, to); });
  }
  void removeTree(const std::string& path) override {
    mutate(FileOperation::removeTree, path, "remove " + shown(path),
           [&] { target_.removeTree(path); });
  }
  void writeFileAtomically(const std::string& path, std::string_view bytes,
                           std::uint32_t permissions) override {
    mutate(FileOperation::writeFileAtomically, path, "write " + shown(path),
           [&] { target_.writeFileAtomically(path, bytes, permissions); });
  }
  void synchronizeDirectory(const std::string& path) override {
    mutate(FileOperation::synchronizeDirectory, path, "sync " + shown(path),
           [&] { target_.synchronizeDirectory(path); });
  }

 private:
  template <typename Call>
  void mutate(FileOperation operation, const std::string& path, std::string text, Call&& call) {
    calls.push_back(std::move(text));
    maybeFail(operation, path);
    call();
    if (killAfter > 0 && ++mutations_ == killAfter) ::raise(SIGKILL);
  }
  void maybeFail(FileOperation operation, const std::string& path) {
    std::optional<int> error;
    for (std::size_t index = 0; index < faults.size(); ++index) {
      const FileFault& fault = faults[index];
      if (fault.operation != operation) continue;
      if (!fault.pathSuffix.empty() && !path.ends_with(fault.pathSuffix)) continue;
      if (++counts_[index] == fault.nth && !error) error = fault.error;
    }
    if (!error) return;
    if (operation != FileOperation::itemStatus && operation != FileOperation::openForReading)
      calls.back() += " [fails]";
    throw std::system_error(*error, std::generic_category());
  }
  std::string shown(const std::string& path) const {
    return path.starts_with(root_ + "/") ? path.substr(root_.size() + 1) : path;
  }

  std::string root_;
  std::map<std::size_t, int> counts_;
  int mutations_ = 0;
};

// A fixed UUID, so hidden names are known; a probe and a monotonic clock the test
// controls (sleeping advances the clock); every probe and sleep goes into `events`.
class ScriptedServices final : public ForwardingSystemServices {
 public:
  explicit ScriptedServices(std::vector<std::string>& events)
      : ForwardingSystemServices(real_), events_(events) {}

  std::string uuid = replacementUUID;
  std::function<int(std::int32_t)> probe = [](std::int32_t) { return ESRCH; };

  std::string randomUUID() override { return uuid; }
  std::chrono::nanoseconds monotonicNow() override { return now_; }
  void sleepFor(std::chrono::microseconds duration) override { now_ += duration; }
  int probeProcess(std::int32_t processIdentifier) override {
    events_.push_back("probe " + std::to_string(processIdentifier));
    return probe(processIdentifier);
  }

 private:
  PosixSystemServices real_;
  std::vector<std::string>& events_;
  std::chrono::nanoseconds now_{};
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
  std::string backup() const { return destination + "/" + backupName(); }

  TempDirectory temp;
  std::string destination = temp / "Applications";
  std::string installed = destination + "/Lumenweaver.app";
  std::string candidate = temp / "prep/Lumenweaver.app";
  TreeSnapshot previousTree;
  TreeSnapshot newTree;

  std::vector<std::string> events;  // probes and Gatekeeper runs, in order
  PosixFileSystem posix;
  RecordingFaultyFileSystem fileSystem{posix, temp.path()};
  ScriptedServices system{events};
  FakeCodeSigning codeSigning;
  FakeToolRunner tools{events};
  SystemTools toolTable{InstallationLayout::forExecutable(system.executablePath())};
  Platform platform{fileSystem, system, tools, codeSigning, toolTable};
};

}  // namespace lw::test
