// The OpenSSL code-signing services on real signed bundles: each row of the table is
// a release bundle varied in one way, checked with the calls and flags the installer
// makes, and the first step that fails is compared with the row.

#include "platform/code_signing.h"

#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix/file_system.h"
#include "standin/openssl_code_signing.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::LeafVariant;
namespace Failure = CodeSigningFailure;

constexpr std::uint32_t validityFlags =
    CodeSigningFlags::checkAllArchitectures | CodeSigningFlags::strictValidate;
constexpr const char* bundleIdentifier = "com.lumenweaver.desktop";

test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;
  return fixture;
}

std::string developerIdRequirement(const std::string& identifier, const std::string& team) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         team + "\"";
}

enum class Step { none, create, validity, information, requirement };

struct Outcome {
  Step failedStep = Step::none;
  CodeSigningStatus status = codeSigningSuccess;
  std::optional<std::string> team;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << "{step " << static_cast<int>(outcome.failedStep) << ", status " << outcome.status
             << ", team " << outcome.team.value_or("(none)") << "}";
}

// The calls of the installer's signature step, in its order, with its flags.
Outcome checkLikeTheInstaller(CodeSigningServices& services, const std::string& bundle) {
  Outcome outcome;
  std::unique_ptr<StaticCode> code;
  if (auto status = services.createStaticCode(bundle, CodeSigningFlags::defaults, code))
    return {Step::create, status, {}};
  if (auto status = services.checkValidity(*code, validityFlags, nullptr))
    return {Step::validity, status, {}};
  std::optional<SigningInformation> information;
  if (auto status =
          services.copySigningInformation(*code, CodeSigningFlags::signingInformation, information))
    return {Step::information, status, {}};
  outcome.team = information->teamIdentifier;
  if (!outcome.team) return {Step::information, codeSigningSuccess, {}};
  std::unique_ptr<CodeRequirement> requirement;
  if (auto status = services.createRequirement(developerIdRequirement(bundleIdentifier, *outcome.team),
                                               CodeSigningFlags::defaults, requirement))
    return {Step::requirement, status, outcome.team};
  if (auto status = services.checkValidity(*code, validityFlags, requirement.get()))
    return {Step::requirement, status, outcome.team};
  return outcome;
}

struct BundleCase {
  const char* name;
  LeafVariant signer = LeafVariant::developerId;
  std::string sealIdentifier = bundleIdentifier;
  bool rootInstalled = true;
  std::function<void(const std::string& bundle)> afterSigning;
  Outcome expected;
};

void writeInBundle(const std::string& bundle, const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(bundle + "/" + path).parent_path());
  test::writeFile(bundle + "/" + path, bytes, 0644);
}

void makeSocket(const std::string& path) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
}

const std::string team = "TEAMID1234";
const std::string resources = "/Contents/_CodeSignature/CodeResources";
const std::string signature = "/Contents/_CodeSignature/CodeSignature";

std::vector<BundleCase> bundleCases() {
  const Outcome valid{Step::none, codeSigningSuccess, team};
  const Outcome unsatisfied{Step::requirement, Failure::requirementUnsatisfied, team};
  const Outcome broken{Step::validity, Failure::sealBroken, {}};
  const Outcome unsigned_{Step::create, Failure::notSigned, {}};
  auto edit = [](std::string path, std::string bytes) {
    return [=](const std::string& bundle) { writeInBundle(bundle, path, bytes); };
  };
  return {
      {"release", {}, bundleIdentifier, true, nullptr, valid},
      {"file changed after signing", {}, bundleIdentifier, true,
       edit("Contents/Resources/Icon.icns", "icnz"), broken},
      {"unsealed file added", {}, bundleIdentifier, true, edit("Contents/Resources/extra", "x"),
       broken},
      {"unsealed hidden file at the top", {}, bundleIdentifier, true, edit(".DS_Store", ""), broken},
      {"file added inside _CodeSignature is not sealed", {}, bundleIdentifier, true,
       edit("Contents/_CodeSignature/notes", "x"), valid},
      {"empty directory added (directories are not listed)", {}, bundleIdentifier, true,
       [](const std::string& b) { std::filesystem::create_directory(b + "/Contents/Empty"); },
       valid},
      {"listed file removed", {}, bundleIdentifier, true,
       [](const std::string& b) { std::filesystem::remove(b + "/Contents/Resources/Icon.icns"); },
       broken},
      {"listed file replaced by a directory", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::remove(b + "/Contents/Resources/Icon.icns");
         std::filesystem::create_directory(b + "/Contents/Resources/Icon.icns");
       },
       broken},
      {"symbolic link added", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::create_symlink("Icon.icns", b + "/Contents/Resources/link");
       },
       broken},
      {"listed file replaced by a link to its old content", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::rename(b + "/Contents/Resources/Icon.icns", b + "/../Icon.icns");
         std::filesystem::create_symlink("../../../Icon.icns", b + "/Contents/Resources/Icon.icns");
       },
       broken},
      {"symbolic link inside _CodeSignature", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::create_symlink("CodeResources", b + "/Contents/_CodeSignature/alias");
       },
       broken},
      {"FIFO added", {}, bundleIdentifier, true,
       [](const std::string& b) { ASSERT_EQ(::mkfifo((b + "/Contents/fifo").c_str(), 0644), 0); },
       broken},
      {"socket added", {}, bundleIdentifier, true,
       [](const std::string& b) { makeSocket(b + "/Contents/s"); }, broken},
      {"self-signed signer with the expected team", LeafVariant::selfSigned, bundleIdentifier, true,
       nullptr, unsatisfied},
      {"leaf without its marker", LeafVariant::withoutLeafMarker, bundleIdentifier, true, nullptr,
       unsatisfied},
      {"intermediate without its marker", LeafVariant::withoutIntermediateMarker, bundleIdentifier,
       true, nullptr, unsatisfied},
      {"expired leaf", LeafVariant::expired, bundleIdentifier, true, nullptr, unsatisfied},
      {"markers marked critical still count", LeafVariant::criticalMarkers, bundleIdentifier, true,
       nullptr, valid},
      {"other team: its own team is reported", LeafVariant::otherTeam, bundleIdentifier, true,
       nullptr, {Step::none, codeSigningSuccess, test::CodeSigningFixture::otherTeam()}},
      {"no OU: no team", LeafVariant::withoutTeam, bundleIdentifier, true, nullptr,
       {Step::information, codeSigningSuccess, {}}},
      {"seal identifier differs from the bundle's", {}, "com.lumenweaver.other", true, nullptr,
       unsatisfied},
      {"root not installed", {}, bundleIdentifier, false, nullptr, unsatisfied},
      {"CodeSignature missing", {}, bundleIdentifier, true,
       [](const std::string& b) { std::filesystem::remove(b + signature); }, unsigned_},
      {"CodeSignature is a FIFO (refused without waiting for a writer)", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::remove(b + signature);
         ASSERT_EQ(::mkfifo((b + signature).c_str(), 0644), 0);
       },
       unsigned_},
      {"CodeSignature is not CMS", {}, bundleIdentifier, true, edit(signature.substr(1), "junk"),
       unsigned_},
      {"CodeResources is a link to a copy of itself", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::rename(b + resources, b + "/Contents/copy");
         std::filesystem::create_symlink("../copy", b + resources);
       },
       unsigned_},
      {"CodeResources not canonical (a trailing line feed)", {}, bundleIdentifier, true,
       [](const std::string& b) { writeInBundle(b, resources.substr(1), test::readFile(b + resources) + "\n"); },
       unsigned_},
      {"CodeResources edited and not signed again", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::string bytes = test::readFile(b + resources);
         bytes.replace(bytes.find("\"identifier\":\"") + 14, 3, "org");
         writeInBundle(b, resources.substr(1), bytes);
       },
       {Step::validity, Failure::signatureInvalid, {}}},
      {"Contents is a link to a signed bundle's Contents", {}, bundleIdentifier, true,
       [](const std::string& b) {
         std::filesystem::rename(b + "/Contents", b + "/../RealContents");
         std::filesystem::create_symlink("../RealContents", b + "/Contents");
       },
       unsigned_},
  };
}

class BundleTable : public testing::TestWithParam<BundleCase> {};

TEST_P(BundleTable, FirstFailingStepIsTheRows) {
  const BundleCase& row = GetParam();
  test::TempDirectory directory;
  std::filesystem::create_directory(directory / "anchors");
  if (row.rootInstalled) test::writeFile(directory / "anchors/root.pem", signing().rootPem(), 0644);
  const std::string bundle = test::writeBundle(directory.path(), test::BundleContents{});
  test::signBundle(bundle, signing().identity(row.signer), row.sealIdentifier);
  if (row.afterSigning) row.afterSigning(bundle);

  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, directory / "anchors");
  EXPECT_EQ(checkLikeTheInstaller(services, bundle), row.expected);
}

// The row's name in place of a dump of its bytes, in test names and failure messages.
void PrintTo(const BundleCase& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(CodeSigningServices, BundleTable, testing::ValuesIn(bundleCases()),
                         [](const testing::TestParamInfo<BundleCase>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace lw
