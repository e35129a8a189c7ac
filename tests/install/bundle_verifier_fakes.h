#pragma once
// Fakes of the code-signing services and the process runner for the bundle verifier,
// with state a test can inspect: every call with its flags, the requirement text, the
// tool runs. The bundle itself is a real directory with a real Info.plist.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/update_install_error.h"
#include "install/verification_outcome.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "support/bundle_fixture.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"

namespace lw::test {

class FakeCodeSigning final : public CodeSigningServices {
 public:
  enum class Service { createStaticCode, checkValidity, copySigningInformation, createRequirement };
  struct Call {
    Service service;
    std::uint32_t flags;
    bool withRequirement = false;  // checkValidity only
    bool operator==(const Call&) const = default;
  };
  // How one call answers: a failing status, or success without the object.
  enum class Answer { normal, failingStatus, successWithoutObject };

  std::vector<Call> calls;
  std::string bundlePath;       // as given to createStaticCode
  std::string requirementText;  // as given to createRequirement
  std::optional<SigningInformation> information = SigningInformation{teamIdentifier};
  // Which call (in order, 0-based) answers how; the others answer normally.
  std::size_t answeringCall = SIZE_MAX;
  Answer answer = Answer::normal;
  static inline int liveObjects = 0;

  CodeSigningStatus createStaticCode(const std::string& path, std::uint32_t flags,
                                     std::unique_ptr<StaticCode>& code) override {
    bundlePath = path;
    return answerWith(Call{Service::createStaticCode, flags},
                      [&] { code = std::make_unique<Object<StaticCode>>(); });
  }
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t flags,
                                  const CodeRequirement* requirement) override {
    EXPECT_NE(dynamic_cast<Object<StaticCode>*>(&code), nullptr);
    if (requirement) {
      EXPECT_NE(dynamic_cast<const Object<CodeRequirement>*>(requirement), nullptr);
    }
    return answerWith(Call{Service::checkValidity, flags, requirement != nullptr}, [] {});
  }
  CodeSigningStatus copySigningInformation(StaticCode&, std::uint32_t flags,
                                           std::optional<SigningInformation>& result) override {
    return answerWith(Call{Service::copySigningInformation, flags}, [&] { result = information; });
  }
  CodeSigningStatus createRequirement(const std::string& text, std::uint32_t flags,
                                      std::unique_ptr<CodeRequirement>& requirement) override {
    requirementText = text;
    return answerWith(Call{Service::createRequirement, flags},
                      [&] { requirement = std::make_unique<Object<CodeRequirement>>(); });
  }

 private:
  // Counts the objects alive, so a test can see that each one is released.
  template <typename Base>
  struct Object final : Base {
    Object() { ++liveObjects; }
    ~Object() override { --liveObjects; }
  };

  template <typename Produce>
  CodeSigningStatus answerWith(Call call, Produce produce) {
    const bool chosen = calls.size() == answeringCall;
    calls.push_back(call);
    if (chosen && answer == Answer::failingStatus) {
      produce();  // an object handed back with a failure must be released too
      return -67050;
    }
    if (!(chosen && answer == Answer::successWithoutObject)) produce();
    return codeSigningSuccess;
  }
};

class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::size_t outputLimit;
  };
  // An answer per tool path; a tool without one cannot be started (ENOENT).
  struct Answer {
    ProcessOutcome outcome;
    bool failsToStart = false;
  };

  explicit FakeProcessRunner(const SystemTools& tools)
      : lipoPath(tools.layout().libexecTool("lipo")),
        spctlPath(tools.layout().libexecTool("spctl")) {
    lipo.outcome.output = "x86_64 arm64\n";
  }

  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     std::size_t outputLimit) override {
    runs.push_back(Run{path, arguments, environment, outputLimit});
    const Answer* answer = path == lipoPath ? &lipo : path == spctlPath ? &spctl : nullptr;
    if (answer == nullptr || answer->failsToStart)
      throw std::system_error(ENOENT, std::generic_category());
    return answer->outcome;
  }
  void launchDetached(const std::string&, const std::vector<std::string>&,
                      const std::vector<std::string>&) override {
    ADD_FAILURE() << "the verifier never launches anything";
  }

  bool ran(const std::string& path) const {
    for (const Run& run : runs)
      if (run.path == path) return true;
    return false;
  }

  const std::string lipoPath;
  const std::string spctlPath;
  Answer lipo;
  Answer spctl;
  std::vector<Run> runs;
};

inline ProcessOutcome exitedWith(int status, std::string output = {}) {
  ProcessOutcome outcome;
  outcome.exitStatus = status;
  outcome.output = std::move(output);
  return outcome;
}

inline constexpr std::string_view bundleVersion = "2.4.0";
inline constexpr std::int64_t bundleBuild = 317;

// A bundle directory "Lumenweaver.app" with the Info.plist of info, and a Platform on
// the real file system with the fakes above. The default expectations are those of a
// candidate: every value given, Gatekeeper asked for.
class BundleVerifierFixture : public ::testing::Test {
 public:  // so that the rows of a table can reach into it
  BundleVerifierFixture()
      : tools(InstallationLayout{"/opt/lumenweaver"}),
        runner(tools),
        platform{fileSystem, system, runner, codeSigning, tools} {
    expected.bundleIdentifier = appIdentifier;
    expected.version = std::string(bundleVersion);
    expected.build = bundleBuild;
    expected.teamIdentifier = teamIdentifier;
    expected.assessWithGatekeeper = true;
  }

  void SetUp() override {
    bundle = directory / "Lumenweaver.app";
    writeBundle(bundle, info.xml());
  }
  void TearDown() override { EXPECT_EQ(FakeCodeSigning::liveObjects, 0) << "objects leaked"; }

  // With a main executable its owner can run; what the lister answers about it is the
  // fake's answer.
  static void writeBundle(const std::string& path, const std::string& infoPropertyList) {
    std::error_code ignored;
    std::filesystem::create_directories(path + "/Contents/MacOS", ignored);
    writeFile(path + "/Contents/Info.plist", infoPropertyList);
    writeFile(path + "/Contents/MacOS/Lumenweaver", "executable", 0755);
  }
  void writeInfo(const InfoPlist& builder) {
    writeFile(bundle + "/Contents/Info.plist", builder.xml());
  }

  VerificationOutcome verify(const std::string& path) {
    return verificationOutcome(platform, path, expected);
  }
  VerificationOutcome verify() { return verify(bundle); }

  VerifiedApplicationIdentity identity() const {
    return {appIdentifier, std::string(bundleVersion), bundleBuild, teamIdentifier};
  }

  TempDirectory directory;
  std::string bundle;
  InfoPlist info = InfoPlist::release(appIdentifier, bundleVersion, "317");
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  SystemTools tools;
  FakeCodeSigning codeSigning;
  FakeProcessRunner runner;
  Platform platform;
  BundleExpectations expected;
};

}  // namespace lw::test
