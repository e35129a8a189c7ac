#pragma once

#include <string_view>

#include "base/updater_error.h"

namespace lw {

// The installer's errors; declared in this order.
enum class UpdateInstallError {
  invalidCommand,
  parentDidNotExit,
  unsafeArchive,
  unsafePreparation,
  invalidApplicationBundle,
  wrongApplicationIdentity,
  wrongReleaseVersion,
  unsupportedArchitecture,
  invalidCodeSignature,
  wrongSigningTeam,
  gatekeeperRejected,
  destinationNotWritable,
  replacementFailed,
};

std::string_view errorDescription(UpdateInstallError error) noexcept;

}  // namespace lw
