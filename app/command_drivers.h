#pragma once
// The drivers of the four commands. Each parses its command line first, then calls the
// lower subsystems in a fixed order, and returns the response to print (none after a
// successful apply-install) or throws the first error met.

#include <optional>

#include "app/updater_command.h"
#include "platform/platform.h"
#include "security/canonical_json.h"

namespace lw {

JsonObject runCheckAndStage(const Arguments& arguments, Platform& platform);
JsonObject runSignManifest(const Arguments& arguments, Platform& platform);
JsonObject runPrepareInstall(const Arguments& arguments, Platform& platform);
std::optional<JsonObject> runApplyInstall(const Arguments& arguments, Platform& platform);

// Picks the driver by the first argument and runs it; returns the exit status after
// printing the response or the failure.
int dispatchCommand(const Arguments& arguments, Platform& platform);
// Prints the failure of a run that could not even build its platform; returns 1.
int reportStartupFailure(const std::exception_ptr& error);

}  // namespace lw
