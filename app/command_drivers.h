#pragma once
// The drivers of the four commands. Each parses its command line first, then calls the
// lower subsystems in a fixed order, and returns the response to print (none after a
// successful apply-install) or throws the first error met.

#include <functional>
#include <memory>
#include <optional>

#include "app/updater_command.h"
#include "platform/platform.h"
#include "retrieval/updater_service.h"
#include "security/canonical_json.h"

namespace lw {

// Makes the one update service of a check-and-stage run, once its command line has
// been accepted.
using UpdaterServiceFactory = std::function<std::unique_ptr<UpdaterService>(FileSystem&)>;

// With the real service (CurlUpdaterService).
JsonObject runCheckAndStage(const Arguments& arguments, Platform& platform);
JsonObject runCheckAndStage(const Arguments& arguments, Platform& platform,
                            const UpdaterServiceFactory& makeService);
JsonObject runSignManifest(const Arguments& arguments, Platform& platform);
JsonObject runPrepareInstall(const Arguments& arguments, Platform& platform);
std::optional<JsonObject> runApplyInstall(const Arguments& arguments, Platform& platform);

// Picks the driver by the first argument and runs it; returns the exit status after
// printing the response or the failure.
int dispatchCommand(const Arguments& arguments, Platform& platform);
// Prints the failure of a run that could not even build its platform; returns 1.
int reportStartupFailure(const std::exception_ptr& error);

}  // namespace lw
