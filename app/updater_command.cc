#include "app/updater_command.h"

#include <limits>
#include <optional>

#include "base/decimal.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace lw {

std::string_view errorDescription(UpdaterCommandError) noexcept {
  return "The updater was invoked with an invalid configuration.";
}

namespace {

[[noreturn]] void reject() { raise(UpdaterCommandError::invalidArguments); }

}  // namespace

OptionsMap parseOptions(const Arguments& arguments, std::string_view commandWord,
                        std::size_t expectedCount, RepeatedOptions repeats) {
  if (arguments.empty() || arguments[0] != commandWord) reject();
  OptionsMap options;
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (!name.starts_with("--")) reject();
    if (i + 1 >= arguments.size()) reject();
    if (repeats == RepeatedOptions::reject && options.contains(name)) reject();
    options[name] = arguments[i + 1];
  }
  if (options.size() != expectedCount) reject();
  return options;
}

namespace {

const std::string& required(const OptionsMap& options, const std::string& name) {
  auto found = options.find(name);
  if (found == options.end()) reject();
  return found->second;
}

std::string nonEmpty(const OptionsMap& options, const std::string& name) {
  const std::string& value = required(options, name);
  if (value.empty()) reject();
  return value;
}

// Paths are named again in the answer and in the records the program writes, as JSON
// text, which is UTF-8. A Linux path may hold any bytes; one that is not UTF-8 could
// not be reported, so it is refused here, before anything is done.
//
// Every path is standardized here, once, and only that form goes further: a check
// that reads "a/link/../b" as "a/b" while a later step lets the kernel resolve the
// link would look at one item and act on another. So every step below compares and
// uses the same text, and the kernel never sees a "." or ".." component.
std::string standardizedPath(const OptionsMap& options, const std::string& name) {
  const std::string& value = required(options, name);
  if (!paths::isAbsolute(value) || !UTF8::isValid(value)) reject();
  return paths::standardized(value);
}

URL urlReference(const OptionsMap& options, const std::string& name) {
  auto url = URL::parse(required(options, name));
  if (!url) reject();
  return *url;
}

// An optional "+" or "-", then one or more ASCII digits, within [minimum, max of T].
template <typename Integer>
Integer boundedInteger(const OptionsMap& options, const std::string& name, Integer minimum) {
  std::string_view text = required(options, name);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto maximum = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
  const std::optional<std::uint64_t> magnitude = parseDecimal(text, maximum);
  if (!magnitude) reject();
  // Every minimum is positive, so a negative (or negative zero) value never passes.
  if (negative) reject();
  auto value = static_cast<Integer>(*magnitude);
  if (value < minimum) reject();
  return value;
}

std::int64_t buildNumber(const OptionsMap& options, const std::string& name) {
  return boundedInteger<std::int64_t>(options, name, 1);
}

// The four options every command that checks an update shares, read by one set of rules.
InstalledRelease installedRelease(const OptionsMap& options) {
  InstalledRelease release;
  release.publicKeyBase64 = required(options, "--public-key");
  release.applicationIdentifier = nonEmpty(options, "--app-identifier");
  release.version = required(options, "--current-version");
  release.build = buildNumber(options, "--current-build");
  return release;
}

}  // namespace

UpdaterCommand UpdaterCommand::parse(const Arguments& arguments) {
  // A repeated option does not reject a check-and-stage line: the last value wins.
  OptionsMap options = parseOptions(arguments, "check-and-stage", 6, RepeatedOptions::lastWins);
  UpdaterCommand command;
  command.feedURL = urlReference(options, "--feed-url");
  command.installed = installedRelease(options);
  command.stagingDirectory = standardizedPath(options, "--staging-directory");
  return command;
}

ManifestSigningCommand ManifestSigningCommand::parse(const Arguments& arguments) {
  OptionsMap options = parseOptions(arguments, "sign-manifest", 8);
  ManifestSigningCommand command;
  command.privateKeyFile = standardizedPath(options, "--private-key-file");
  command.applicationIdentifier = nonEmpty(options, "--app-identifier");
  command.version = required(options, "--version");
  command.build = buildNumber(options, "--build");
  command.minimumSystemVersion = required(options, "--minimum-system-version");
  command.artifactURL = urlReference(options, "--artifact-url");
  command.artifactFile = standardizedPath(options, "--artifact-file");
  command.outputFile = standardizedPath(options, "--output");
  return command;
}

PrepareInstallCommand PrepareInstallCommand::parse(const Arguments& arguments) {
  OptionsMap options = parseOptions(arguments, "prepare-install", 6);
  PrepareInstallCommand command;
  command.installed = installedRelease(options);
  command.stagedDirectory = standardizedPath(options, "--staged-directory");
  command.installedApplication = standardizedPath(options, "--installed-app");
  return command;
}

ApplyInstallCommand ApplyInstallCommand::parse(const Arguments& arguments) {
  OptionsMap options = parseOptions(arguments, "apply-install", 9);
  ApplyInstallCommand command;
  command.installed = installedRelease(options);
  command.stagedDirectory = standardizedPath(options, "--staged-directory");
  command.preparationDirectory = standardizedPath(options, "--preparation-directory");
  command.installedApplication = standardizedPath(options, "--installed-app");
  command.parentProcessIdentifier = boundedInteger<std::int32_t>(options, "--parent-pid", 2);
  command.resultFile = standardizedPath(options, "--result-file");

  // The preparation lies directly inside the staged directory, and the result file
  // beside the staged directory, in the staging area that holds it.
  if (paths::parent(command.preparationDirectory) != command.stagedDirectory) reject();
  if (paths::lastComponent(command.resultFile) != "last-install-result.json") reject();
  if (paths::parent(command.resultFile) != paths::parent(command.stagedDirectory)) reject();
  return command;
}

}  // namespace lw
