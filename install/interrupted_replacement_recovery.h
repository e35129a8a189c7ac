#pragma once
// Bringing the installed application back after a run was killed between the two
// renames of a replacement without an atomic exchange: I is missing and the previous
// application waits, whole, under the backup name. A missing application cannot start
// this program again by itself, so every prepare-install and apply-install looks first.

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lw::UpdateInstaller {

// When nothing stands at I, moves back the first backup beside it that belongs to the
// user, is held by no live run (its lock is free) and verifies as the installed
// application is verified (identity and signature). Never fails: whatever cannot be
// looked at stays as it is.
void recoverInterruptedReplacement(Platform& platform, const std::string& installedApplication,
                                   std::string_view applicationIdentifier) noexcept;

}  // namespace lw::UpdateInstaller
