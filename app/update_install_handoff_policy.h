#pragma once
// The sentence of a staged check-and-stage answer: what the application tells the user
// once an update is verified and waiting to be installed.

#include <string_view>

namespace lw::UpdateInstallHandoffPolicy {

inline constexpr std::string_view handoffMessage =
    "Verified and staged; choose Install and Relaunch to run final bundle, Developer ID, "
    "Gatekeeper, and rollback checks.";

}  // namespace lw::UpdateInstallHandoffPolicy
