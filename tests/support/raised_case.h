#pragma once
// The error case a call raises, for asserting which check failed first.

#include <optional>
#include <system_error>

#include "base/updater_error.h"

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

// The errno value of the std::system_error that body raised, or 0 when it returned.
template <typename Body>
int systemErrorOf(Body&& body) {
  try {
    body();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

}  // namespace lw::test
