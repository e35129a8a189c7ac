#pragma once
// The error case a call raises, for asserting which check failed first.

#include <optional>

#include "security/updater_error.h"

namespace lw::test {

// Runs body and gives the Case of the CaseError<Case> it raised, or no value when it
// returned normally. Any other exception escapes, so the test fails on a foreign error.
template <typename Case, typename Body>
std::optional<Case> raisedCase(Body&& body) {
  try {
    body();
  } catch (const CaseError<Case>& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

}  // namespace lw::test
