#include "install/external_tool_runner.h"

#include "install/update_install_error.h"

namespace lw {

std::string runExternalTool(Platform& platform, const std::string& toolPath,
                            const std::vector<std::string>& arguments, std::size_t outputLimit,
                            FileCreationMask mask) {
  // A failed start throws the platform's error, which passes through unchanged.
  ProcessOutcome outcome = platform.processes.run(
      toolPath, arguments, SystemTools::toolEnvironment(), outputLimit, mask);
  // Whatever a tool printed before failing, or beyond its limit, is never used.
  if (!outcome.succeeded() || outcome.outputExceededLimit ||
      outcome.output.size() > outputLimit)
    raise(UpdateInstallError::invalidApplicationBundle);
  return std::move(outcome.output);
}

std::string runExternalTool(Platform& platform, const ToolInvocation& invocation,
                            std::size_t outputLimit, FileCreationMask mask) {
  return runExternalTool(platform, invocation.path, invocation.arguments, outputLimit, mask);
}

}  // namespace lw
