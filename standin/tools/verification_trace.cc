#include "standin/tools/verification_trace.h"

#include <exception>

namespace lw::tools {

const TracedCall* VerificationTrace::last(TracedCall::Kind kind) const {
  for (auto call = calls_.rbegin(); call != calls_.rend(); ++call)
    if (call->kind == kind) return &*call;
  return nullptr;
}

CodeSigningStatus TracingCodeSigningServices::createStaticCode(const std::string& bundlePath,
                                                               std::uint32_t flags,
                                                               std::unique_ptr<StaticCode>& code) {
  const CodeSigningStatus status = target_.createStaticCode(bundlePath, flags, code);
  trace_.add({.kind = TracedCall::Kind::createStaticCode, .status = status});
  return status;
}

CodeSigningStatus TracingCodeSigningServices::checkValidity(StaticCode& code, std::uint32_t flags,
                                                            const CodeRequirement* requirement) {
  const CodeSigningStatus status = target_.checkValidity(code, flags, requirement);
  trace_.add({.kind = requirement == nullptr ? TracedCall::Kind::checkValidity
                                             : TracedCall::Kind::checkRequirement,
              .status = status});
  return status;
}

CodeSigningStatus TracingCodeSigningServices::copySigningInformation(
    StaticCode& code, std::uint32_t flags, std::optional<SigningInformation>& information) {
  const CodeSigningStatus status = target_.copySigningInformation(code, flags, information);
  trace_.add({.kind = TracedCall::Kind::copySigningInformation,
              .status = status,
              .information = information});
  return status;
}

CodeSigningStatus TracingCodeSigningServices::createRequirement(
    const std::string& text, std::uint32_t flags, std::unique_ptr<CodeRequirement>& requirement) {
  const CodeSigningStatus status = target_.createRequirement(text, flags, requirement);
  trace_.add(
      {.kind = TracedCall::Kind::createRequirement, .status = status, .requirementText = text});
  return status;
}

ProcessOutcome TracingProcessRunner::run(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment,
                                         std::size_t outputLimit) {
  TracedCall call{.kind = TracedCall::Kind::otherTool};
  // Named by the table the verifier itself uses: the program and exactly its arguments.
  const ToolInvocation invocation{path, arguments};
  if (arguments.size() == 2 && invocation == tools_.listArchitectures(arguments[1]))
    call.kind = TracedCall::Kind::listArchitectures;
  else if (arguments.size() == 5 && invocation == tools_.assessWithGatekeeper(arguments[4]))
    call.kind = TracedCall::Kind::assessWithGatekeeper;
  try {
    ProcessOutcome outcome = target_.run(path, arguments, environment, outputLimit);
    call.outcome = outcome;
    trace_.add(std::move(call));
    return outcome;
  } catch (...) {
    call.startFailed = true;
    trace_.add(std::move(call));
    throw;
  }
}

}  // namespace lw::tools
