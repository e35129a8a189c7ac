#include "install/external_tool_runner.h"

#include "install/update_install_error.h"

namespace lw {

std::string runExternalTool(Platform& platform, const std::string& toolPath,
                            const std::vector<std::string>& arguments, std::size_t outputLimit,
                            std::optional<std::uint32_t> mask) {
  const std::vector<std::string>& environment = SystemTools::toolEnvironment();
  // A failed start throws the platform's error, which passes through unchanged.
  ProcessOutcome outcome =
      mask ? platform.processes.runWithFileCreationMask(toolPath, arguments, environment,
                                                        outputLimit, *mask)
           : platform.processes.run(toolPath, arguments, environment, outputLimit);
  // Whatever a tool printed before failing, or beyond its limit, is never used.
  if (!outcome.succeeded() || outcome.outputExceededLimit ||
      outcome.output.size() > outputLimit)
    raise(UpdateInstallError::invalidApplicationBundle);
  return std::move(outcome.output);
}

std::string runExternalTool(Platform& platform, const ToolInvocation& invocation,
                            std::size_t outputLimit, std::optional<std::uint32_t> mask) {
  return runExternalTool(platform, invocation.path, invocation.arguments, outputLimit, mask);
}

}  // namespace lw
