#include "app/command_drivers.h"
#include "app/response_output.h"

namespace lw {

int dispatchCommand(const Arguments& arguments, Platform& platform) {
  try {
    std::optional<JsonObject> response;
    const std::string first = arguments.empty() ? std::string() : arguments[0];
    if (first == "sign-manifest") {
      response = runSignManifest(arguments, platform);
    } else if (first == "prepare-install") {
      response = runPrepareInstall(arguments, platform);
    } else if (first == "apply-install") {
      response = runApplyInstall(arguments, platform);
    } else {
      // Everything else, no argument included, is refused by the check-and-stage parser.
      response = runCheckAndStage(arguments, platform);
    }
    if (response) writeResponse(*response);
    return 0;
  } catch (...) {
    writeResponse(failureResponse(std::current_exception()));
    return 1;
  }
}

int reportStartupFailure(const std::exception_ptr& error) {
  writeResponse(failureResponse(error));
  return 1;
}

}  // namespace lw
