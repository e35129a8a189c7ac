// The checks run in a fixed order and the first failure ends the call: form and kind,
// the property list and its keys, identity, the code signature, the architectures,
// then Gatekeeper. Cheap local checks come before any signature service, so a wrong
// release is named as such, and the tools run only for a bundle that is signed.

#include "install/application_bundle_verifier.h"

#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "base/decimal.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "install/external_tool_runner.h"
#include "install/update_install_error.h"
#include "platform/property_list_file.h"

namespace lw {
namespace {

constexpr std::string_view propertyListPath = "Contents/Info.plist";
constexpr std::string_view requiredExtension = "app";
constexpr std::string_view requiredPackageType = "APPL";
constexpr std::string_view executableDirectory = "Contents/MacOS/";
constexpr std::string_view defaultExecutableName = "Lumenweaver";
constexpr std::size_t toolOutputLimit = 1'048'576;
constexpr std::uint32_t validityFlags =
    CodeSigningFlags::checkAllArchitectures | CodeSigningFlags::strictValidate;

[[noreturn]] void invalidBundle() { raise(UpdateInstallError::invalidApplicationBundle); }
[[noreturn]] void invalidSignature() { raise(UpdateInstallError::invalidCodeSignature); }

// A leading dot starts a hidden name, not an extension: ".app" has none.
bool hasRequiredExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == requiredExtension;
}

// Step 1. The lexical form is used from here on, so every later step, and the caller's
// comparisons, name the same item.
std::string checkedBundlePath(const std::string& bundlePath) {
  if (!paths::isAbsolute(bundlePath)) invalidBundle();
  std::string path = paths::standardized(bundlePath);
  if (!hasRequiredExtension(paths::lastComponent(path))) invalidBundle();
  return path;
}

// Step 2: lstat, so that a link to a bundle is seen as the link it is.
void checkBundleKind(FileSystem& fileSystem, const std::string& bundle) {
  if (fileSystem.itemStatus(bundle).kind != FileKind::directory) invalidBundle();
}

// Step 3: any failure to read, a parse failure or another root counts the same.
PropertyListDictionary readInfoPropertyList(FileSystem& fileSystem, const std::string& bundle) {
  std::optional<PropertyListDictionary> dictionary;
  try {
    dictionary = PropertyList::readDictionary(fileSystem, paths::join(bundle, propertyListPath));
  } catch (const std::system_error&) {
    invalidBundle();
  }
  if (!dictionary) invalidBundle();
  return std::move(*dictionary);
}

const std::string* textValue(const PropertyListDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : std::get_if<std::string>(&found->second);
}

std::string requiredText(const PropertyListDictionary& dictionary, std::string_view key) {
  const std::string* text = textValue(dictionary, key);
  if (text == nullptr) invalidBundle();
  return *text;
}

// An optional "+" or "-", then one or more ASCII digits and nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::uint64_t> magnitude = parseDecimal(text, maximum + (negative ? 1 : 0));
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // -(2^63) is representable; negate in unsigned arithmetic to avoid overflow.
  return static_cast<std::int64_t>(~*magnitude + 1);
}

// CFBundleVersion is judged by its text: a text value as it is, a number in decimal.
std::int64_t requiredBuild(const PropertyListDictionary& dictionary) {
  const auto found = dictionary.find(std::string_view("CFBundleVersion"));
  if (found == dictionary.end()) invalidBundle();
  std::string text;
  if (const auto* value = std::get_if<std::string>(&found->second)) {
    text = *value;
  } else if (const auto* number = std::get_if<PropertyListInteger>(&found->second)) {
    text = number->decimal();
  } else {
    invalidBundle();
  }
  const std::optional<std::int64_t> build = decimalInteger(text);
  if (!build) invalidBundle();
  return *build;
}

// Step 4, in its order.
VerifiedApplicationIdentity identityFromKeys(const PropertyListDictionary& dictionary) {
  VerifiedApplicationIdentity identity;
  identity.bundleIdentifier = requiredText(dictionary, "CFBundleIdentifier");
  identity.version = requiredText(dictionary, "CFBundleShortVersionString");
  identity.build = requiredBuild(dictionary);
  if (requiredText(dictionary, "CFBundlePackageType") != requiredPackageType) invalidBundle();
  return identity;
}

// Step 5: identity first, so a bundle of another application is named as such even
// when its version is wrong too.
void checkIdentity(const VerifiedApplicationIdentity& identity,
                   const BundleExpectations& expected) {
  if (identity.bundleIdentifier != expected.bundleIdentifier)
    raise(UpdateInstallError::wrongApplicationIdentity);
  if (expected.version && identity.version != *expected.version)
    raise(UpdateInstallError::wrongReleaseVersion);
  if (expected.build && identity.build != *expected.build)
    raise(UpdateInstallError::wrongReleaseVersion);
}

// The Developer ID requirement: anchored at Apple, the bundle's identifier, the
// Developer ID marker on the intermediate and the Developer ID Application marker on
// the leaf, and the leaf's organisational unit equal to the signing team.
std::string developerIDRequirementText(std::string_view bundleIdentifier,
                                       std::string_view teamIdentifier) {
  std::string text = "anchor apple generic and identifier \"";
  text += bundleIdentifier;
  text +=
      "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";
  text += teamIdentifier;
  text += "\"";
  return text;
}

// Step 6. The team in the requirement is always the one the signature names; an
// expected team is only compared with it. The code and requirement objects are owned
// here and released on every path.
std::string verifiedSigningTeam(CodeSigningServices& services, const std::string& bundle,
                                const BundleExpectations& expected) {
  std::unique_ptr<StaticCode> code;
  if (services.createStaticCode(bundle, CodeSigningFlags::defaults, code) != codeSigningSuccess ||
      !code)
    invalidSignature();
  if (services.checkValidity(*code, validityFlags, nullptr) != codeSigningSuccess)
    invalidSignature();

  std::optional<SigningInformation> information;
  if (services.copySigningInformation(*code, CodeSigningFlags::signingInformation, information) !=
          codeSigningSuccess ||
      !information)
    invalidSignature();
  if (!information->teamIdentifier || information->teamIdentifier->empty()) invalidSignature();
  const std::string team = *information->teamIdentifier;
  if (expected.teamIdentifier && *expected.teamIdentifier != team)
    raise(UpdateInstallError::wrongSigningTeam);

  std::unique_ptr<CodeRequirement> requirement;
  if (services.createRequirement(developerIDRequirementText(expected.bundleIdentifier, team),
                                 CodeSigningFlags::defaults, requirement) != codeSigningSuccess ||
      !requirement)
    invalidSignature();
  if (services.checkValidity(*code, validityFlags, requirement.get()) != codeSigningSuccess)
    invalidSignature();
  return team;
}

// The seal covers contents, not modes: a main executable its owner cannot run (an
// archive from a host without Unix modes unpacks it 0644) would be installed as an
// application that cannot start. Nothing there, or a link, is no executable either.
void checkOwnerCanExecute(FileSystem& fileSystem, const std::string& executable) {
  FileStatus status;
  try {
    status = fileSystem.itemStatus(executable);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory ||
        error.code() == std::errc::not_a_directory)
      invalidBundle();
    throw;
  }
  if (status.kind != FileKind::regular || (status.permissions & 0100) == 0) invalidBundle();
}

// Step 7. The executable name is used as the property list gives it; the lister opens
// it without following a final link and reads only its headers. A failing lister is
// the runner's error, unchanged. Before it, the owner must be able to run the file.
void checkArchitectures(Platform& platform, const std::string& bundle,
                        const PropertyListDictionary& dictionary) {
  const std::string* named = textValue(dictionary, "CFBundleExecutable");
  std::string executable = bundle + "/";
  executable += executableDirectory;
  executable += named ? std::string_view(*named) : defaultExecutableName;
  checkOwnerCanExecute(platform.fileSystem, executable);
  const std::string output =
      runExternalTool(platform, platform.tools.listArchitectures(executable), toolOutputLimit);
  std::set<std::string_view> architectures;
  if (UTF8::isValid(output))
    for (std::string_view word : UTF8::splitAtWhiteSpace(output)) architectures.insert(word);
  if (!architectures.contains("arm64") || !architectures.contains("x86_64"))
    raise(UpdateInstallError::unsupportedArchitecture);
}

// Step 8: every way the run can fail, a failed start included, is a rejection.
void assessWithGatekeeper(Platform& platform, const std::string& bundle) {
  try {
    runExternalTool(platform, platform.tools.assessWithGatekeeper(bundle), toolOutputLimit);
  } catch (const std::exception&) {
    raise(UpdateInstallError::gatekeeperRejected);
  }
}

}  // namespace

BundleExpectations candidateExpectations(std::string_view applicationIdentifier,
                                         const UpdateManifest& manifest,
                                         const std::string& installedTeamIdentifier) {
  BundleExpectations expected;
  expected.bundleIdentifier = std::string(applicationIdentifier);
  expected.version = manifest.version;
  expected.build = manifest.build;
  expected.teamIdentifier = installedTeamIdentifier;
  expected.assessWithGatekeeper = true;
  return expected;
}

VerifiedApplicationIdentity verifyApplicationBundle(Platform& platform,
                                                    const std::string& bundlePath,
                                                    const BundleExpectations& expected) {
  const std::string bundle = checkedBundlePath(bundlePath);
  checkBundleKind(platform.fileSystem, bundle);
  const PropertyListDictionary dictionary = readInfoPropertyList(platform.fileSystem, bundle);
  VerifiedApplicationIdentity identity = identityFromKeys(dictionary);
  checkIdentity(identity, expected);
  identity.teamIdentifier = verifiedSigningTeam(platform.codeSigning, bundle, expected);
  checkArchitectures(platform, bundle, dictionary);
  if (expected.assessWithGatekeeper) assessWithGatekeeper(platform, bundle);
  return identity;
}

}  // namespace lw
