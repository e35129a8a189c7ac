// The verdict is the installer's: verifyApplicationBundle runs once, unchanged, with
// the code-signing services and the tool runner wrapped so that every call it makes
// is traced. The trace and the error case it raised say which check failed; only that
// check is then looked at again, to explain it.

#include "standin/tools/bundle_checks.h"

#include <unistd.h>

#include <exception>
#include <system_error>

#include "base/paths.h"
#include "base/utf8.h"
#include "install/application_bundle_verifier.h"
#include "install/update_install_error.h"
#include "platform/posix/termination.h"
#include "platform/property_list_file.h"
#include "standin/tools/bundle_diagnosis.h"
#include "standin/tools/verification_trace.h"

namespace lw::tools {
namespace {

enum Check {
  bundleCheck,
  infoPlistCheck,
  identityCheck,
  sealCheck,
  teamCheck,
  chainCheck,
  developerIdCheck,
  architecturesCheck,
  gatekeeperCheck,
  checkCount,
};

constexpr const char* checkNames[checkCount] = {"bundle",
                                                "Info.plist",
                                                "identity",
                                                "seal",
                                                "signing team",
                                                "chain to the code-signing roots",
                                                "Developer ID markers and identifier",
                                                "architectures",
                                                "Gatekeeper and notarization"};

using Kind = TracedCall::Kind;

// Everything known about one run of the installer's check.
struct Run {
  FileSystem& fileSystem;
  const SystemTools& tools;
  std::string bundle;
  CandidateExpectations expected;
  std::string expectedIdentifier;
  std::optional<PropertyListDictionary> infoPlist;
  VerificationTrace trace;
  std::optional<VerifiedApplicationIdentity> identity;
  std::optional<UpdateInstallError> error;
  std::optional<std::string> platformError;
};

struct Failure {
  Check check;
  std::string reason;
};

std::string infoText(const Run& run, const char* key) {
  if (!run.infoPlist) return "";
  const auto found = run.infoPlist->find(std::string_view(key));
  if (found == run.infoPlist->end()) return "";
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  if (const auto* number = std::get_if<PropertyListInteger>(&found->second))
    return number->decimal();
  return "";
}

std::string executableOf(const Run& run) {
  return mainExecutable(run.infoPlist.value_or(PropertyListDictionary{}));
}

std::vector<std::string> listedArchitectures(const Run& run) {
  std::vector<std::string> words;
  const TracedCall* lister = run.trace.last(Kind::listArchitectures);
  if (lister == nullptr || !lister->outcome || !UTF8::isValid(lister->outcome->output))
    return words;
  for (std::string_view word : UTF8::splitAtWhiteSpace(lister->outcome->output))
    words.emplace_back(word);
  return words;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

Failure identityFailure(const Run& run) {
  if (run.error == UpdateInstallError::wrongApplicationIdentity)
    return {identityCheck, "CFBundleIdentifier is \"" + infoText(run, "CFBundleIdentifier") +
                               "\", --identifier expects \"" + run.expectedIdentifier + "\""};
  if (run.expected.version && infoText(run, "CFBundleShortVersionString") != *run.expected.version)
    return {identityCheck, "CFBundleShortVersionString is \"" +
                               infoText(run, "CFBundleShortVersionString") +
                               "\", --version expects \"" + *run.expected.version + "\""};
  return {identityCheck, "CFBundleVersion is " + infoText(run, "CFBundleVersion") +
                             ", --build expects " +
                             (run.expected.build ? std::to_string(*run.expected.build) : "")};
}

Failure signatureFailure(const Run& run) {
  for (const TracedCall& call : run.trace.calls()) {
    if (call.status == codeSigningSuccess) continue;
    switch (call.kind) {
      case Kind::createStaticCode:
      case Kind::checkValidity:
      case Kind::copySigningInformation:
        return {sealCheck, sealProblem(call.status, run.fileSystem, run.bundle)};
      case Kind::createRequirement:
        return {developerIdCheck,
                "the Developer ID requirement cannot be written for this bundle "
                "(a double quote or control character in its identifier or "
                "team): " +
                    call.requirementText};
      case Kind::checkRequirement: {
        const RequirementDiagnosis diagnosis = requirementProblem(
            run.fileSystem, run.tools.layout(), run.bundle, run.expectedIdentifier);
        if (diagnosis.chain) return {chainCheck, *diagnosis.chain};
        if (diagnosis.developerId) return {developerIdCheck, *diagnosis.developerId};
        const TracedCall* text = run.trace.last(Kind::createRequirement);
        return {developerIdCheck, "the Developer ID requirement is not met: " +
                                      (text ? text->requirementText : std::string())};
      }
      default:
        break;
    }
  }
  const TracedCall* information = run.trace.last(Kind::copySigningInformation);
  if (information != nullptr)
    return {teamCheck,
            "the signing certificate's subject has no organizational unit (OU): "
            "the team identifier goes there"};
  return {sealCheck, "the code-signing services refused its signature"};
}

Failure gatekeeperFailure(const Run& run) {
  const TracedCall* assessment = run.trace.last(Kind::assessWithGatekeeper);
  const std::string spctl = run.tools.assessWithGatekeeper(run.bundle).path;
  if (assessment != nullptr && assessment->startFailed)
    return {gatekeeperCheck, spctl + " could not be run"};
  if (auto problem = notarizationProblem(run.fileSystem, run.tools.layout(), run.bundle))
    return {gatekeeperCheck, *problem};
  return {gatekeeperCheck, spctl + " rejected it"};
}

// invalidApplicationBundle: the form, the property list, or a refused main executable.
Failure bundleFailure(const Run& run) {
  const std::string executable = executableOf(run);
  const TracedCall* lister = run.trace.last(Kind::listArchitectures);
  const bool signatureReached = run.trace.reached(Kind::createStaticCode);
  if (!signatureReached) {
    if (auto problem = bundleProblem(run.fileSystem, run.bundle)) return {bundleCheck, *problem};
    if (auto problem = infoPlistProblem(run.fileSystem, run.bundle))
      return {infoPlistCheck, *problem};
  }
  if (auto problem = executableProblem(run.fileSystem, run.bundle, executable))
    return {architecturesCheck, *problem};
  if (lister != nullptr && lister->outcome && !lister->outcome->succeeded())
    return {architecturesCheck,
            executable + " is not a Mach-O executable that " +
                run.tools.listArchitectures("").path +
                " can read: not Mach-O at all, or a universal file whose slices are not what its "
                "table says (outside the file, overlapping, misaligned, repeated, or not the "
                "code of the architecture named)"};
  return {signatureReached ? architecturesCheck : infoPlistCheck,
          std::string("refused: ") +
              std::string(errorDescription(UpdateInstallError::invalidApplicationBundle))};
}

Failure failureOf(const Run& run) {
  if (run.platformError) {
    const TracedCall* lister = run.trace.last(Kind::listArchitectures);
    if (lister != nullptr && lister->startFailed)
      return {architecturesCheck,
              run.tools.listArchitectures("").path + " could not be run: " + *run.platformError};
    if (auto problem = bundleProblem(run.fileSystem, run.bundle)) return {bundleCheck, *problem};
    return {bundleCheck, "cannot be read: " + *run.platformError};
  }
  switch (*run.error) {
    case UpdateInstallError::wrongApplicationIdentity:
    case UpdateInstallError::wrongReleaseVersion:
      return identityFailure(run);
    case UpdateInstallError::wrongSigningTeam: {
      const TracedCall* information = run.trace.last(Kind::copySigningInformation);
      const std::string team = information && information->information
                                   ? information->information->teamIdentifier.value_or("")
                                   : "";
      return {teamCheck, "signed by team " + team +
                             " (the signing certificate's OU), --team expects " +
                             run.expected.team.value_or("")};
    }
    case UpdateInstallError::invalidCodeSignature:
      return signatureFailure(run);
    case UpdateInstallError::unsupportedArchitecture: {
      const std::vector<std::string> words = listedArchitectures(run);
      return {architecturesCheck,
              executableOf(run) + " is not a universal Mach-O executable: " +
                  (words.empty() ? std::string("it names no architecture")
                                 : "it has " + joined(words, " and ") + " only") +
                  " (x86_64 and arm64 are both needed)"};
    }
    case UpdateInstallError::gatekeeperRejected:
      return gatekeeperFailure(run);
    case UpdateInstallError::invalidApplicationBundle:
      return bundleFailure(run);
    case UpdateInstallError::unsafeArchive:
      return {bundleCheck, "holds a symbolic link or a directory that cannot be read"};
    default:
      return {bundleCheck, std::string(errorDescription(*run.error))};
  }
}

// Whether the trace shows the check was passed, for the checks that call a service or
// a tool; the ones before them leave no trace and passed when anything later ran.
bool ran(const Run& run, Check check) {
  auto succeeded = [&](Kind kind) {
    const TracedCall* call = run.trace.last(kind);
    return call != nullptr && call->status == codeSigningSuccess &&
           (!call->outcome || call->outcome->succeeded()) && !call->startFailed &&
           (call->kind != Kind::listArchitectures || call->outcome);
  };
  switch (check) {
    case sealCheck:
      return succeeded(Kind::checkValidity);
    case teamCheck:
      return succeeded(Kind::createRequirement);
    case chainCheck:
    case developerIdCheck:
      return succeeded(Kind::checkRequirement);
    case architecturesCheck:
      return succeeded(Kind::listArchitectures);
    case gatekeeperCheck:
      return succeeded(Kind::assessWithGatekeeper);
    default:
      return true;
  }
}

// What a passed check found, for the report.
std::string passedDetail(const Run& run, Check check) {
  switch (check) {
    case infoPlistCheck:
      return infoText(run, "CFBundleIdentifier") + " " +
             infoText(run, "CFBundleShortVersionString") + ", build " +
             infoText(run, "CFBundleVersion");
    case identityCheck: {
      std::vector<std::string> compared;
      if (run.expected.identifier) compared.emplace_back("identifier");
      if (run.expected.version) compared.emplace_back("version");
      if (run.expected.build) compared.emplace_back("build");
      if (compared.empty()) return "nothing to compare: give --identifier, --version, --build";
      return joined(compared, ", ") + " as expected";
    }
    case sealCheck: {
      const TracedCall* information = run.trace.last(Kind::copySigningInformation);
      if (information && information->information && information->information->identifier)
        return "signed as " + *information->information->identifier;
      return "";
    }
    case teamCheck: {
      const TracedCall* information = run.trace.last(Kind::copySigningInformation);
      const std::string team = information && information->information
                                   ? information->information->teamIdentifier.value_or("")
                                   : "";
      return team + (run.expected.team ? ", as expected" : "; not compared: give --team");
    }
    case architecturesCheck:
      return joined(listedArchitectures(run), " ");
    case gatekeeperCheck:
      return "accepted, notarized";
    default:
      return "";
  }
}

}  // namespace

BundleReport checkBundle(Platform& platform, const std::string& bundlePath,
                         const CandidateExpectations& expected) {
  Run run{
      platform.fileSystem, platform.tools, bundlePath, expected, "", std::nullopt, {}, {}, {}, {}};
  // The installer takes absolute paths; a release engineer gives relative ones.
  if (!paths::isAbsolute(run.bundle)) {
    std::vector<char> directory(4096);
    if (::getcwd(directory.data(), directory.size()) != nullptr)
      run.bundle = paths::join(directory.data(), run.bundle);
  }
  run.bundle = paths::standardized(run.bundle);
  try {
    run.infoPlist = PropertyList::readDictionary(run.fileSystem,
                                                 paths::join(run.bundle, "Contents/Info.plist"));
  } catch (const std::exception&) {
  }
  run.expectedIdentifier = expected.identifier.value_or(infoText(run, "CFBundleIdentifier"));

  TracingCodeSigningServices codeSigning(platform.codeSigning, run.trace);
  TracingProcessRunner processes(platform.processes, platform.tools, run.trace);
  Platform traced{platform.fileSystem, platform.system, processes, codeSigning, platform.tools};
  // As prepare-install verifies an unpacked candidate.
  BundleExpectations expectations;
  expectations.bundleIdentifier = run.expectedIdentifier;
  expectations.version = expected.version;
  expectations.build = expected.build;
  expectations.teamIdentifier = expected.team;
  expectations.assessWithGatekeeper = true;
  try {
    run.identity = verifyApplicationBundle(traced, run.bundle, expectations);
  } catch (const TerminationRequested&) {
    throw;
  } catch (const CaseError<UpdateInstallError>& error) {
    run.error = error.errorCase();
  } catch (const std::system_error& error) {
    run.platformError = error.code().message();
  } catch (const std::exception& error) {
    run.platformError = error.what();
  }

  BundleReport report;
  report.valid = run.identity.has_value();
  std::optional<Failure> failure;
  if (!report.valid) failure = failureOf(run);
  for (int i = 0; i < checkCount; ++i) {
    const Check check = static_cast<Check>(i);
    CheckResult result{checkNames[i], Verdict::notChecked, ""};
    if (failure && failure->check == check) {
      result.verdict = Verdict::failed;
      result.detail = failure->reason;
    } else if (!failure || (check < failure->check && ran(run, check))) {
      result.verdict = Verdict::passed;
      result.detail = passedDetail(run, check);
    }
    report.checks.push_back(std::move(result));
  }
  return report;
}

std::vector<std::string> bundleCheckNames() {
  return std::vector<std::string>(std::begin(checkNames), std::end(checkNames));
}

std::string firstFailure(const std::vector<CheckResult>& checks) {
  for (const CheckResult& check : checks)
    if (check.verdict == Verdict::failed) return check.name + ": " + check.detail;
  return "";
}

}  // namespace lw::tools
