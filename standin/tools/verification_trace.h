#pragma once
// What the installer's bundle check asked of the code-signing services and the tools,
// in order. The verifier stops at its first failure with one error case; the trace of
// the calls it made says how far it got, so that the verify command can report each
// check it passed and explain the one that failed without a second, separate reading
// of the rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing.h"
#include "platform/process_runner.h"
#include "platform/system_tools.h"

namespace lw::tools {

struct TracedCall {
  enum class Kind {
    createStaticCode,
    checkValidity,     // no requirement: signature and seal
    checkRequirement,  // with a requirement
    copySigningInformation,
    createRequirement,
    listArchitectures,     // the lipo stand-in
    assessWithGatekeeper,  // the spctl stand-in
    otherTool,
  };
  Kind kind = Kind::otherTool;
  CodeSigningStatus status = codeSigningSuccess;    // code-signing calls
  std::optional<SigningInformation> information{};  // copySigningInformation
  std::string requirementText{};                    // createRequirement
  std::optional<ProcessOutcome> outcome{};          // tool runs that ended
  bool startFailed = false;                         // a tool that could not be started
};

class VerificationTrace {
 public:
  void add(TracedCall call) { calls_.push_back(std::move(call)); }
  const std::vector<TracedCall>& calls() const { return calls_; }
  // The last call of that kind, or null.
  const TracedCall* last(TracedCall::Kind kind) const;
  bool reached(TracedCall::Kind kind) const { return last(kind) != nullptr; }

 private:
  std::vector<TracedCall> calls_;
};

// The services, forwarded; every call and its status is added to the trace.
class TracingCodeSigningServices final : public ForwardingCodeSigningServices {
 public:
  TracingCodeSigningServices(CodeSigningServices& target, VerificationTrace& trace)
      : ForwardingCodeSigningServices(target), trace_(trace) {}
  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t flags,
                                     std::unique_ptr<StaticCode>& code) override;
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t flags,
                                  const CodeRequirement* requirement) override;
  CodeSigningStatus copySigningInformation(StaticCode& code, std::uint32_t flags,
                                           std::optional<SigningInformation>& information) override;
  CodeSigningStatus createRequirement(const std::string& text, std::uint32_t flags,
                                      std::unique_ptr<CodeRequirement>& requirement) override;

 private:
  VerificationTrace& trace_;
};

// The runner, forwarded; each run is added with its outcome, named by the tool table.
class TracingProcessRunner final : public ForwardingProcessRunner {
 public:
  TracingProcessRunner(ProcessRunner& target, const SystemTools& tools, VerificationTrace& trace)
      : ForwardingProcessRunner(target), tools_(tools), trace_(trace) {}
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, std::size_t outputLimit) override;

 private:
  const SystemTools& tools_;
  VerificationTrace& trace_;
};

}  // namespace lw::tools
