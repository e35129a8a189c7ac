#include "standin/tools/verify_command.h"

#include <cstdio>

#include "platform/posix/termination.h"
#include "standin/tools/archive_checks.h"

namespace lw::tools {
namespace {

void print(const CheckResult& check) {
  switch (check.verdict) {
    case Verdict::passed:
      std::printf("%s: ok%s\n", check.name.c_str(),
                  check.detail.empty() ? "" : (" (" + check.detail + ")").c_str());
      break;
    case Verdict::failed:
      std::printf("%s: FAILED: %s\n", check.name.c_str(), check.detail.c_str());
      break;
    case Verdict::notChecked:
      std::printf("%s: not checked\n", check.name.c_str());
      break;
  }
}

// The requirement against the bundle's seal and the installation's code-signing roots.
bool satisfies(Platform& platform, const std::string& bundle, const std::string& text) {
  constexpr std::uint32_t validity =
      CodeSigningFlags::checkAllArchitectures | CodeSigningFlags::strictValidate;
  std::unique_ptr<StaticCode> code;
  std::unique_ptr<CodeRequirement> requirement;
  return platform.codeSigning.createStaticCode(bundle, CodeSigningFlags::defaults, code) ==
             codeSigningSuccess &&
         platform.codeSigning.createRequirement(text, CodeSigningFlags::defaults, requirement) ==
             codeSigningSuccess &&
         platform.codeSigning.checkValidity(*code, validity, requirement.get()) ==
             codeSigningSuccess;
}

}  // namespace

int runVerify(Platform& platform, const VerifyRequest& request) {
  std::optional<bool> requirementHolds;
  auto checkRequirement = [&](const std::string& bundle) {
    if (request.requirement) requirementHolds = satisfies(platform, bundle, *request.requirement);
  };
  BundleReport report;
  if (request.archive) {
    report = checkArchive(platform, request.target, request.expected, checkRequirement);
  } else {
    report = checkBundle(platform, request.target, request.expected);
    if (report.valid) checkRequirement(request.target);
  }
  // A run that was asked to stop gives no verdict: what it found may be cut short.
  Termination::throwIfRequested();

  for (const CheckResult& check : report.checks) print(check);
  if (!report.valid) {
    std::printf("%s: invalid: %s\n", request.target.c_str(), firstFailure(report.checks).c_str());
    return verifyInvalid;
  }
  if (requirementHolds == false) {
    print({"requirement", Verdict::failed, "not satisfied: " + *request.requirement});
    std::printf("%s: valid, but it does not satisfy the requirement\n", request.target.c_str());
    return verifyRequirementUnsatisfied;
  }
  if (requirementHolds) print({"requirement", Verdict::passed, "satisfied"});
  std::printf("%s: valid\n", request.target.c_str());
  return verifyValid;
}

}  // namespace lw::tools
