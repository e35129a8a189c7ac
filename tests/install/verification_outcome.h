#pragma once
// What one verifyApplicationBundle call ended with, as a value a table can compare.

#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "install/application_bundle_verifier.h"
#include "install/update_install_error.h"

namespace lw {

// How gtest shows the alternatives in a failure message.
inline void PrintTo(const VerifiedApplicationIdentity& identity, std::ostream* out) {
  *out << "identity {" << identity.bundleIdentifier << ", " << identity.version << ", "
       << identity.build << ", " << identity.teamIdentifier << "}";
}
inline void PrintTo(UpdateInstallError error, std::ostream* out) {
  *out << "UpdateInstallError " << static_cast<int>(error) << " (" << errorDescription(error)
       << ")";
}

namespace test {

// What a verification ended with: the identity, an installer error, or a platform
// error's errno.
using VerificationOutcome = std::variant<VerifiedApplicationIdentity, UpdateInstallError, int>;

inline VerificationOutcome verificationOutcome(Platform& platform, const std::string& path,
                                               const BundleExpectations& expected) {
  try {
    return verifyApplicationBundle(platform, path, expected);
  } catch (const CaseError<UpdateInstallError>& error) {
    return error.errorCase();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
}

}  // namespace test
}  // namespace lw
