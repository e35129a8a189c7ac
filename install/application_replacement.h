#pragma once
// Swapping the installed application for a verified candidate, keeping the previous
// one until the new one has been verified in place.
//
// Beside the installed application I, in its directory D, one replacement uses two
// hidden names that share one fresh UUID:
//   D/.Lumenweaver.incoming.<UUID>.app   the copy of the candidate
//   D/.Lumenweaver.backup.<UUID>.app     the previous application
//
// Where the file system can swap two names atomically, I holds a complete application
// at every moment: the verified copy and the previous application trade places in one
// step, and a rollback trades them back. Elsewhere I is empty between two renames.
// D is opened once and every copy, swap, rename, removal and bundle check is made
// relative to it, so renaming D or swapping its path for a link meanwhile cannot
// redirect any of them.
//
// Afterwards: on success, I is the new application and both hidden names are gone. On
// failure, the previous application is back at I and both hidden names are gone, unless
// putting it back failed: then it stays whole under its hidden name (never removed).
// The candidate itself is only read, never moved.

#include <string>
#include <string_view>

#include "install/application_bundle_verifier.h"
#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view incomingCopyPrefix = ".Lumenweaver.incoming.";
inline constexpr std::string_view backupPrefix = ".Lumenweaver.backup.";

// `expected` is what the incoming copy and the moved-in application must verify as
// (its Gatekeeper flag is ignored: both are always assessed). Fails with
// destinationNotWritable (nothing touched), the installer error of a rejected copy,
// or replacementFailed.
void replaceApplication(Platform& platform, const std::string& installedApplication,
                        const std::string& candidate, const BundleExpectations& expected);

}  // namespace lw
