#pragma once
// The replacement tests' code-signing service and tool runner: their verdicts on a
// bundle are chosen by the test, per bundle path, and nothing is started for real.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/code_signing.h"
#include "platform/process_runner.h"
#include "support/replacement_bundles.h"
#include "support/test_identity.h"
#include "support/tree_snapshot.h"

namespace lw::test {

// The code-signing service, signed by teamIdentifier: a bundle's seal is valid when its whole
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
    information = SigningInformation{teamIdentifier};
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

}  // namespace lw::test
