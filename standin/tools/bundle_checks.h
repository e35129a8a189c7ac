#pragma once
// The verify command's report on one application bundle: the installer's own
// verifyApplicationBundle, run exactly as prepare-install runs it on a candidate (the
// Developer ID requirement, both architectures, Gatekeeper with the notarization
// ticket), and one line per check saying how far it got and, for the first check that
// failed, what to fix.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lw::tools {

enum class Verdict { passed, failed, notChecked };

struct CheckResult {
  std::string name;
  Verdict verdict = Verdict::notChecked;
  std::string detail;  // what was found when passed; the reason when failed
};

// What the installer would expect of a candidate; an absent one is not compared. The
// identifier defaults to the bundle's own CFBundleIdentifier.
struct CandidateExpectations {
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  std::optional<std::string> version;
  std::optional<std::int64_t> build;
};

struct BundleReport {
  std::vector<CheckResult> checks;  // in the installer's order
  bool valid = false;
};

// Never throws for what it finds in the bundle: every refusal, a platform error of the
// installer's included, is a failed check.
BundleReport checkBundle(Platform& platform, const std::string& bundle,
                         const CandidateExpectations& expected);

// The names of the checks of checkBundle, in its order.
std::vector<std::string> bundleCheckNames();

// The first failed check's reason, or empty.
std::string firstFailure(const std::vector<CheckResult>& checks);

}  // namespace lw::tools
