#pragma once
// lumenweaver-codesign verify: the installer's candidate checks on a bundle, or on a
// release archive as prepare-install would unpack it, with one line per check on
// standard output and a last line with the verdict:
//
//   <check>: ok[ (<what was found>)]
//   <check>: FAILED: <what is wrong, and how to fix it>
//   <check>: not checked
//   <BUNDLE or ARCHIVE>: valid | invalid: <check>: <reason>
//
// With --requirement, a valid bundle is also checked against that requirement text
// (a "requirement" line before the last one).

#include <optional>
#include <string>

#include "platform/platform.h"
#include "standin/tools/bundle_checks.h"

namespace lw::tools {

inline constexpr int verifyValid = 0;
inline constexpr int verifyInvalid = 1;
inline constexpr int verifyRequirementUnsatisfied = 3;

struct VerifyRequest {
  std::string target;  // the bundle, or the archive with `archive`
  bool archive = false;
  std::optional<std::string> requirement;  // already known to compile
  CandidateExpectations expected;
};

// The exit status: verifyValid, verifyInvalid or verifyRequirementUnsatisfied.
int runVerify(Platform& platform, const VerifyRequest& request);

}  // namespace lw::tools
