// lumenweaver-codesign: seals and signs application bundles in the format the
// installer checks, adds notarization tickets, and verifies bundles.
//
//   lumenweaver-codesign sign --identity LEAF.key --certificates CHAIN.pem [--identifier ID] BUNDLE.app
//   lumenweaver-codesign notarize --identity NOTARY.key --certificates NOTARY-CHAIN.pem BUNDLE.app
//   lumenweaver-codesign verify [--identifier ID] [--team TEAM] [--version V] [--build B]
//                               [--requirement TEXT] (BUNDLE.app | --archive ARCHIVE.zip)
//   lumenweaver-codesign --help | --version
//
// Exit 0 on success (verify: valid), 1 when the work fails or the bundle is invalid, 2
// for a wrong command line, 3 when verify's --requirement is not satisfied. sign and
// notarize print one line on standard output, their reasons for failing on standard
// error; verify prints its checks and verdict on standard output (verify_command.h).
// Usage errors name the option or argument on standard error, then the usage.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/system_services.h"
#include "platform/platform.h"
#include "platform/posix/file_system.h"
#include "platform/posix/termination.h"
#include "platform/system_services.h"
#include "platform/system_tools.h"
#include "standin/bundle_signing.h"
#include "standin/openssl_code_signing.h"
#include "standin/requirement_language.h"
#include "standin/tools/info_plist.h"
#include "standin/tools/signing_identity.h"
#include "standin/tools/verify_command.h"

namespace {

using lw::tools::ToolError;

constexpr int succeeded = 0;
constexpr int failed = 1;
constexpr int usageError = 2;

constexpr const char* toolVersion = "lumenweaver-codesign 1.1.0\n";

const char* const usageText =
    "usage: lumenweaver-codesign sign --identity LEAF.key --certificates CHAIN.pem "
    "[--identifier ID] BUNDLE.app\n"
    "       lumenweaver-codesign notarize --identity NOTARY.key --certificates "
    "NOTARY-CHAIN.pem BUNDLE.app\n"
    "       lumenweaver-codesign verify [--identifier ID] [--team TEAM] [--version VERSION] "
    "[--build BUILD]\n"
    "                                   [--requirement TEXT] (BUNDLE.app | --archive "
    "ARCHIVE.zip)\n"
    "       lumenweaver-codesign --help | --version\n"
    "\n"
    "verify runs the installer's checks of an update candidate and prints each with its\n"
    "verdict; --archive judges a release archive as prepare-install does. Exit status:\n"
    "0 valid, 1 invalid (or sign/notarize failed), 2 usage error, 3 --requirement not\n"
    "satisfied.\n";

// A wrong command line; the message names the option or argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--name value" pairs, each allowed name at most once, and at most one path.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::optional<std::string> bundle;

  static CommandLine parse(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& allowed) {
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      if (!argument.starts_with("--")) {
        if (line.bundle) throw UsageError("more than one bundle given: " + argument);
        line.bundle = argument;
        continue;
      }
      if (std::find(allowed.begin(), allowed.end(), argument) == allowed.end())
        throw UsageError("unknown option " + argument);
      if (i + 1 == arguments.size()) throw UsageError(argument + " needs a value");
      if (!line.options.emplace(argument, arguments[++i]).second)
        throw UsageError(argument + " given twice");
    }
    return line;
  }
  std::optional<std::string> option(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  std::string required(const std::string& name) const {
    if (auto value = option(name)) return *value;
    throw UsageError(name + " is required");
  }
  const std::string& requiredBundle() const {
    if (!bundle) throw UsageError("no BUNDLE.app given");
    return *bundle;
  }
};

// An optional sign, then decimal digits, within 64 bits: the installer's build rule.
std::int64_t buildNumber(const std::string& text) {
  std::int64_t value = 0;
  const std::string digits = text.starts_with("+") ? text.substr(1) : text;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.starts_with("+") || status != std::errc() ||
      end != digits.data() + digits.size())
    throw UsageError("--build must be a decimal integer: " + text);
  return value;
}

int sign(lw::FileSystem& fileSystem, const CommandLine& line) {
  const std::string& bundle = line.requiredBundle();
  const lw::tools::SigningIdentity identity = lw::tools::loadSigningIdentity(
      fileSystem, line.required("--identity"), line.required("--certificates"));
  std::optional<std::string> identifier = line.option("--identifier");
  if (!identifier) {
    try {
      identifier = lw::tools::infoPlistText(fileSystem, bundle, "CFBundleIdentifier");
    } catch (const std::system_error& error) {
      throw ToolError(bundle + ": Contents/Info.plist cannot be read: " + error.code().message());
    } catch (const std::exception& error) {
      throw ToolError(bundle + ": " + error.what());
    }
  }
  if (!identifier || identifier->empty())
    throw ToolError(bundle + ": Contents/Info.plist names no CFBundleIdentifier; give --identifier");
  try {
    lw::BundleSigning::sign(fileSystem, bundle, *identifier, identity.signer.get(),
                            identity.key.get(), identity.intermediates.get());
  } catch (const std::system_error& error) {
    // The seal admits directories and regular files only: say which rule was hit.
    if (error.code() == std::errc::too_many_symbolic_link_levels)
      throw ToolError(bundle + ": holds a symbolic link (or is one); links cannot be sealed");
    if (error.code() == std::errc::operation_not_supported)
      throw ToolError(bundle + ": holds a FIFO, socket or device; it cannot be sealed");
    throw ToolError(bundle + ": " + error.code().message());
  }
  std::printf("%s: signed as %s\n", bundle.c_str(), identifier->c_str());
  return succeeded;
}

int notarize(lw::FileSystem& fileSystem, const CommandLine& line) {
  const std::string& bundle = line.requiredBundle();
  const lw::tools::SigningIdentity identity = lw::tools::loadSigningIdentity(
      fileSystem, line.required("--identity"), line.required("--certificates"));
  try {
    lw::BundleSigning::notarize(fileSystem, bundle, identity.signer.get(), identity.key.get(),
                                identity.intermediates.get());
  } catch (const std::system_error& error) {
    throw ToolError(bundle + ": " + error.code().message());
  } catch (const std::runtime_error& error) {
    throw ToolError(bundle + ": " + error.what());
  }
  std::printf("%s: notarized\n", bundle.c_str());
  return succeeded;
}

lw::tools::VerifyRequest verifyRequest(const CommandLine& line) {
  lw::tools::VerifyRequest request;
  const std::optional<std::string> archive = line.option("--archive");
  if (archive && line.bundle) throw UsageError("give BUNDLE.app or --archive, not both");
  if (!archive && !line.bundle) throw UsageError("no BUNDLE.app or --archive given");
  request.target = archive ? *archive : *line.bundle;
  request.archive = archive.has_value();
  request.requirement = line.option("--requirement");
  if (request.requirement && !lw::RequirementLanguage::compile(*request.requirement))
    throw UsageError("--requirement is not in the requirement language: " + *request.requirement);
  request.expected.identifier = line.option("--identifier");
  request.expected.team = line.option("--team");
  request.expected.version = line.option("--version");
  if (auto build = line.option("--build")) request.expected.build = buildNumber(*build);
  for (const auto& [name, value] : line.options)
    if (value.empty() && name != "--requirement") throw UsageError(name + " is empty");
  return request;
}

// The installer's platform, as LumenweaverUpdater builds it, for this installation.
int verify(lw::FileSystem& fileSystem, const lw::tools::VerifyRequest& request) {
  // A stop request unwinds through the clean-up of the unpacked archive like a failure
  // (sign and notarize keep the default: they write each file atomically).
  lw::Termination::installHandlers();
  lw::PosixSystemServices system;
  const lw::SystemTools tools(lw::InstallationLayout::forExecutable(system.executablePath()));
  lw::PosixProcessRunner processes;
  lw::OpenSSLCodeSigningServices codeSigning(fileSystem, tools.layout().codeSigningAnchors());
  lw::Platform platform{fileSystem, system, processes, codeSigning, tools};
  return lw::tools::runVerify(platform, request);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the caller's environment may steer OpenSSL (configuration, modules).
  ::clearenv();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (arguments.empty()) throw UsageError("no command given");
    const std::string& command = arguments.front();
    // --version names the tool only in first place; after verify it is an expectation.
    if (command == "--version") {
      std::fputs(toolVersion, stdout);
      return succeeded;
    }
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
      std::fputs(usageText, stdout);
      return succeeded;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    lw::PosixFileSystem fileSystem;
    if (command == "sign")
      return sign(fileSystem,
                  CommandLine::parse(rest, {"--identity", "--certificates", "--identifier"}));
    if (command == "notarize")
      return notarize(fileSystem, CommandLine::parse(rest, {"--identity", "--certificates"}));
    if (command == "verify")
      return verify(fileSystem,
                    verifyRequest(CommandLine::parse(
                        rest, {"--requirement", "--identifier", "--team", "--version", "--build",
                               "--archive"})));
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "lumenweaver-codesign: %s\n%s", error.what(), usageText);
    return usageError;
  } catch (const lw::TerminationRequested&) {
    std::fflush(stdout);
    std::fputs("lumenweaver-codesign: stopped by a signal; nothing was left behind\n", stderr);
    return failed;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "lumenweaver-codesign: %s\n", error.what());
    return failed;
  }
}
