// lumenweaver-codesign: seals and signs application bundles in the format the
// installer checks, adds notarization tickets, and verifies bundles.
//
//   lumenweaver-codesign sign --identity LEAF.key --certificates CHAIN.pem [--identifier ID] BUNDLE.app
//   lumenweaver-codesign notarize --identity NOTARY.key --certificates NOTARY-CHAIN.pem BUNDLE.app
//   lumenweaver-codesign verify [--requirement TEXT] BUNDLE.app
//
// Exit 0 on success, 1 when the work or the verification fails, 2 for a wrong command
// line. Reasons go to standard error; verify reports what it found on standard output.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "info_plist.h"
#include "platform/bundle_signing.h"
#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/system_services.h"
#include "platform/system_tools.h"
#include "signing_identity.h"

namespace {

using lw::tools::ToolError;

constexpr int succeeded = 0;
constexpr int failed = 1;
constexpr int usageError = 2;

const char* const usageText =
    "usage: lumenweaver-codesign sign --identity LEAF.key --certificates CHAIN.pem "
    "[--identifier ID] BUNDLE.app\n"
    "       lumenweaver-codesign notarize --identity NOTARY.key --certificates "
    "NOTARY-CHAIN.pem BUNDLE.app\n"
    "       lumenweaver-codesign verify [--requirement TEXT] BUNDLE.app\n";

class UsageError : public std::exception {};

// "--name value" pairs, each allowed name at most once, then exactly one bundle path.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::string bundle;

  static CommandLine parse(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& allowed) {
    CommandLine line;
    std::size_t i = 0;
    for (; i + 1 < arguments.size(); i += 2) {
      const std::string& name = arguments[i];
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) throw UsageError();
      if (!line.options.emplace(name, arguments[i + 1]).second) throw UsageError();
    }
    if (i + 1 != arguments.size() || arguments[i].starts_with("--")) throw UsageError();
    line.bundle = arguments[i];
    return line;
  }
  std::optional<std::string> option(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  std::string required(const std::string& name) const {
    if (auto value = option(name)) return *value;
    throw UsageError();
  }
};

int sign(lw::FileSystem& fileSystem, const CommandLine& line) {
  const lw::tools::SigningIdentity identity = lw::tools::loadSigningIdentity(
      fileSystem, line.required("--identity"), line.required("--certificates"));
  std::optional<std::string> identifier = line.option("--identifier");
  if (!identifier) identifier = lw::tools::infoPlistText(fileSystem, line.bundle, "CFBundleIdentifier");
  if (!identifier || identifier->empty())
    throw ToolError(line.bundle + ": Contents/Info.plist names no CFBundleIdentifier; give --identifier");
  try {
    lw::BundleSigning::sign(fileSystem, line.bundle, *identifier, identity.signer.get(),
                            identity.key.get(), identity.intermediates.get());
  } catch (const std::system_error& error) {
    // The seal admits directories and regular files only: say which rule was hit.
    if (error.code() == std::errc::too_many_symbolic_link_levels)
      throw ToolError(line.bundle + ": holds a symbolic link (or is one); links cannot be sealed");
    if (error.code() == std::errc::operation_not_supported)
      throw ToolError(line.bundle + ": holds a FIFO, socket or device; it cannot be sealed");
    throw;
  }
  std::printf("%s: signed as %s\n", line.bundle.c_str(), identifier->c_str());
  return succeeded;
}

int notarize(lw::FileSystem& fileSystem, const CommandLine& line) {
  const lw::tools::SigningIdentity identity = lw::tools::loadSigningIdentity(
      fileSystem, line.required("--identity"), line.required("--certificates"));
  lw::BundleSigning::notarize(fileSystem, line.bundle, identity.signer.get(), identity.key.get(),
                              identity.intermediates.get());
  std::printf("%s: notarized\n", line.bundle.c_str());
  return succeeded;
}

const char* failureReason(lw::CodeSigningStatus status) {
  namespace Failure = lw::CodeSigningFailure;
  switch (status) {
    case Failure::notSigned: return "not signed, or its seal files are malformed";
    case Failure::signatureInvalid: return "the signature does not verify over the seal";
    case Failure::sealBroken: return "the bundle's files differ from its seal";
    case Failure::requirementSyntax: return "the requirement is not in the language";
    case Failure::requirementUnsatisfied: return "the requirement is not satisfied";
    default: return "the check failed";
  }
}

int verify(lw::FileSystem& fileSystem, const CommandLine& line) {
  lw::PosixSystemServices system;
  const auto layout = lw::InstallationLayout::forExecutable(system.executablePath());
  lw::OpenSSLCodeSigningServices services(fileSystem, layout.codeSigningAnchors());
  constexpr std::uint32_t validity =
      lw::CodeSigningFlags::checkAllArchitectures | lw::CodeSigningFlags::strictValidate;

  auto report = [&](lw::CodeSigningStatus status) {
    if (status == lw::codeSigningSuccess) return false;
    std::printf("%s: invalid: %s\n", line.bundle.c_str(), failureReason(status));
    return true;
  };
  std::unique_ptr<lw::StaticCode> code;
  if (report(services.createStaticCode(line.bundle, lw::CodeSigningFlags::defaults, code)) ||
      report(services.checkValidity(*code, validity, nullptr)))
    return failed;
  std::optional<lw::SigningInformation> information;
  if (report(services.copySigningInformation(*code, lw::CodeSigningFlags::signingInformation,
                                             information)))
    return failed;
  std::printf("%s: valid on disk\nidentifier=%s\nteam=%s\n", line.bundle.c_str(),
              information->identifier.value_or("").c_str(),
              information->teamIdentifier.value_or("(none)").c_str());

  if (auto text = line.option("--requirement")) {
    std::unique_ptr<lw::CodeRequirement> requirement;
    if (report(services.createRequirement(*text, lw::CodeSigningFlags::defaults, requirement)) ||
        report(services.checkValidity(*code, validity, requirement.get())))
      return failed;
    std::printf("%s: satisfies its requirement\n", line.bundle.c_str());
  }
  return succeeded;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the caller's environment may steer OpenSSL (configuration, modules).
  ::clearenv();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (arguments.empty()) throw UsageError();
    const std::string& command = arguments.front();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    lw::PosixFileSystem fileSystem;
    if (command == "sign")
      return sign(fileSystem,
                  CommandLine::parse(rest, {"--identity", "--certificates", "--identifier"}));
    if (command == "notarize")
      return notarize(fileSystem, CommandLine::parse(rest, {"--identity", "--certificates"}));
    if (command == "verify") return verify(fileSystem, CommandLine::parse(rest, {"--requirement"}));
    throw UsageError();
  } catch (const UsageError&) {
    std::fputs(usageText, stderr);
    return usageError;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumenweaver-codesign: %s\n", error.what());
    return failed;
  }
}
