// The rules of the code-signing calls themselves: only their own flags, only their own
// objects, size caps on the seal files, the anchors directory, a seal checked once per
// object, and file-system failures in the middle of a check.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "standin/openssl_code_signing.h"
#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/fault_injecting_file_system.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

namespace Failure = CodeSigningFailure;
constexpr std::uint32_t validityFlags = 0x11;

test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;
  return fixture;
}

const std::string requirementText =
    "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
    "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
    "\"TEAMID1234\"";

// A signed release bundle and an anchors directory holding its root.
struct SignedBundle {
  test::TempDirectory directory;
  std::string anchors = directory / "anchors";
  std::string bundle;
  SignedBundle() {
    std::filesystem::create_directory(anchors);
    test::writeFile(anchors + "/root.pem", signing().rootPem(), 0644);
    bundle = test::writeBundle(directory.path(), test::BundleContents{});
    test::signBundle(bundle, signing().identity(), "com.lumenweaver.desktop");
  }
};

std::unique_ptr<StaticCode> created(CodeSigningServices& services, const std::string& bundle) {
  std::unique_ptr<StaticCode> code;
  EXPECT_EQ(services.createStaticCode(bundle, 0, code), codeSigningSuccess);
  return code;
}

std::unique_ptr<CodeRequirement> compiled(CodeSigningServices& services, const std::string& text) {
  std::unique_ptr<CodeRequirement> requirement;
  EXPECT_EQ(services.createRequirement(text, 0, requirement), codeSigningSuccess);
  return requirement;
}

TEST(CodeSigningCalls, EachCallTakesOnlyItsOwnFlags) {
  SignedBundle signedBundle;
  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, signedBundle.anchors);
  auto code = created(services, signedBundle.bundle);
  auto requirement = compiled(services, requirementText);

  for (std::uint32_t flags : {0x1u, 0x2u, 0x10u, 0x11u, 0x80000000u}) {
    SCOPED_TRACE(flags);
    std::unique_ptr<StaticCode> other;
    EXPECT_EQ(services.createStaticCode(signedBundle.bundle, flags, other), Failure::invalidFlags);
    EXPECT_EQ(other, nullptr);
    std::unique_ptr<CodeRequirement> otherRequirement;
    EXPECT_EQ(services.createRequirement(requirementText, flags, otherRequirement),
              Failure::invalidFlags);
    EXPECT_EQ(otherRequirement, nullptr);
  }
  for (std::uint32_t flags : {0x0u, 0x1u, 0x10u, 0x2u, 0x13u, 0x31u, 0x111u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(services.checkValidity(*code, flags, nullptr), Failure::invalidFlags);
    EXPECT_EQ(services.checkValidity(*code, flags, requirement.get()), Failure::invalidFlags);
  }
  for (std::uint32_t flags : {0x0u, 0x1u, 0x3u, 0x11u}) {
    SCOPED_TRACE(flags);
    std::optional<SigningInformation> information;
    EXPECT_EQ(services.copySigningInformation(*code, flags, information), Failure::invalidFlags);
    EXPECT_FALSE(information);
  }
  // The right flags still work on the same objects afterwards.
  EXPECT_EQ(services.checkValidity(*code, validityFlags, requirement.get()), codeSigningSuccess);
}

TEST(CodeSigningCalls, ObjectsOfOtherServicesAreRefused) {
  SignedBundle signedBundle;
  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, signedBundle.anchors);
  struct ForeignCode : StaticCode {} foreignCode;
  struct ForeignRequirement : CodeRequirement {} foreignRequirement;
  std::optional<SigningInformation> information;
  EXPECT_EQ(services.checkValidity(foreignCode, validityFlags, nullptr), Failure::invalidObject);
  EXPECT_EQ(services.copySigningInformation(foreignCode, 0x2, information), Failure::invalidObject);
  auto code = created(services, signedBundle.bundle);
  EXPECT_EQ(services.checkValidity(*code, validityFlags, &foreignRequirement),
            Failure::invalidObject);
}

TEST(CodeSigningCalls, StaticCodeNeedsARealBundleDirectoryAndBoundedSealFiles) {
  SignedBundle signedBundle;
  const std::string& bundle = signedBundle.bundle;
  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, signedBundle.anchors);
  std::unique_ptr<StaticCode> code;

  std::filesystem::create_directory_symlink(bundle, signedBundle.directory / "Link.app");
  EXPECT_EQ(services.createStaticCode(signedBundle.directory / "Link.app", 0, code), Failure::notSigned);
  EXPECT_EQ(services.createStaticCode(signedBundle.directory / "Missing.app", 0, code),
            Failure::notSigned);
  EXPECT_EQ(code, nullptr);

  // Past the caps the files are not read at all, whatever they hold.
  const std::string signature = bundle + "/Contents/_CodeSignature/CodeSignature";
  const std::string original = test::readFile(signature);
  test::writeFile(signature, original + std::string(1024 * 1024 + 1 - original.size(), '\0'));
  EXPECT_EQ(services.createStaticCode(bundle, 0, code), Failure::notSigned);
  test::writeFile(signature, original);
  const std::string resources = bundle + "/Contents/_CodeSignature/CodeResources";
  test::writeFile(resources, std::string(16 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(services.createStaticCode(bundle, 0, code), Failure::notSigned);
}

TEST(CodeSigningCalls, SigningInformationOnlyFromASignatureThatVerifies) {
  SignedBundle signedBundle;
  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, signedBundle.anchors);
  auto code = created(services, signedBundle.bundle);
  std::optional<SigningInformation> information;
  ASSERT_EQ(services.copySigningInformation(*code, 0x2, information), codeSigningSuccess);
  EXPECT_EQ(information->teamIdentifier, "TEAMID1234");
  EXPECT_EQ(information->identifier, "com.lumenweaver.desktop");

  // Another bundle's signature over other bytes: valid CMS, wrong content.
  test::TempDirectory other;
  test::BundleContents contents;
  contents.files.emplace_back("Contents/Resources/more", "more");
  const std::string otherBundle = test::writeBundle(other.path(), contents);
  test::signBundle(otherBundle, signing().identity(), "com.lumenweaver.desktop");
  std::filesystem::copy_file(otherBundle + "/Contents/_CodeSignature/CodeSignature",
                             signedBundle.bundle + "/Contents/_CodeSignature/CodeSignature",
                             std::filesystem::copy_options::overwrite_existing);
  auto swapped = created(services, signedBundle.bundle);
  EXPECT_EQ(services.copySigningInformation(*swapped, 0x2, information), Failure::signatureInvalid);
  EXPECT_FALSE(information);
  EXPECT_EQ(services.checkValidity(*swapped, validityFlags, nullptr), Failure::signatureInvalid);
}

TEST(CodeSigningCalls, AnchorsDirectoryTrustsOnlyItsWellFormedPemRoots) {
  SignedBundle signedBundle;
  const std::string& anchors = signedBundle.anchors;
  PosixFileSystem fileSystem;
  auto requirementHolds = [&](const std::string& directory) {
    OpenSSLCodeSigningServices services(fileSystem, directory);
    auto code = created(services, signedBundle.bundle);
    auto requirement = compiled(services, requirementText);
    return services.checkValidity(*code, validityFlags, requirement.get()) == codeSigningSuccess;
  };
  EXPECT_TRUE(requirementHolds(anchors));
  EXPECT_FALSE(requirementHolds(signedBundle.directory / "no-such-directory"));

  // Other files beside the roots are not read; a second root in the same file counts.
  test::writeFile(anchors + "/README", "not a certificate");
  test::writeFile(anchors + "/root.pem", signing().notaryRootPem() + signing().rootPem(), 0644);
  EXPECT_TRUE(requirementHolds(anchors));

  // The root only as the intermediate's issuer, not installed: no chain.
  test::writeFile(anchors + "/root.pem", signing().notaryRootPem(), 0644);
  EXPECT_FALSE(requirementHolds(anchors));

  // Any doubt about one .pem entry trusts nothing, the good root beside it included.
  test::writeFile(anchors + "/root.pem", signing().rootPem(), 0644);
  for (const char* bad : {"garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    test::writeFile(anchors + "/broken.pem", bad, 0644);
    EXPECT_FALSE(requirementHolds(anchors)) << bad;
  }
  std::filesystem::remove(anchors + "/broken.pem");
  std::filesystem::create_symlink("root.pem", anchors + "/alias.pem");
  EXPECT_FALSE(requirementHolds(anchors));
  std::filesystem::remove(anchors + "/alias.pem");
  EXPECT_TRUE(requirementHolds(anchors));
}

// Counts the files opened below one directory.
class CountingFileSystem : public ForwardingFileSystem {
 public:
  CountingFileSystem(FileSystem& target, std::string below)
      : ForwardingFileSystem(target), below_(std::move(below)) {}
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override {
    if (path.starts_with(below_)) ++opened;
    return ForwardingFileSystem::openForReading(path, follow);
  }
  std::atomic<int> opened = 0;

 private:
  std::string below_;
};

TEST(CodeSigningCalls, ASecondValidityCheckOfTheSameObjectReadsNoFileAgain) {
  SignedBundle signedBundle;
  PosixFileSystem posix;
  CountingFileSystem fileSystem(posix, signedBundle.bundle);
  OpenSSLCodeSigningServices services(fileSystem, signedBundle.anchors);
  auto code = created(services, signedBundle.bundle);
  const int sealFiles = fileSystem.opened;
  ASSERT_EQ(services.checkValidity(*code, validityFlags, nullptr), codeSigningSuccess);
  const int afterFirst = fileSystem.opened;
  EXPECT_EQ(afterFirst - sealFiles, 4);  // Info.plist, the executable, two resources

  auto requirement = compiled(services, requirementText);
  ASSERT_EQ(services.checkValidity(*code, validityFlags, requirement.get()), codeSigningSuccess);
  EXPECT_EQ(fileSystem.opened, afterFirst);

  // A new object is a new check.
  auto again = created(services, signedBundle.bundle);
  ASSERT_EQ(services.checkValidity(*again, validityFlags, nullptr), codeSigningSuccess);
  EXPECT_GT(fileSystem.opened, afterFirst + 4);
}

TEST(CodeSigningCalls, AFileSystemFailureDuringTheSealWalkFailsTheCheck) {
  test::TempDirectory directory;
  std::filesystem::create_directory(directory / "anchors");
  test::BundleContents contents;
  contents.files.emplace_back("Contents/Resources/large", std::string(200000, 'x'));
  const std::string bundle = test::writeBundle(directory.path(), contents);
  test::signBundle(bundle, signing().identity(), "com.lumenweaver.desktop");
  using test::FileOperation;
  const test::Fault faults[] = {
      {FileOperation::openForReading, EIO, 1, bundle + "/Contents/Resources/Icon.icns"},
      {FileOperation::openForReading, EMFILE, 1, bundle + "/Contents/Info.plist"},
      // The second of four 64 KiB reads: halfway through the file.
      {FileOperation::read, EIO, 2, bundle + "/Contents/Resources/large"},
      {FileOperation::read, EIO, 1, bundle + "/Contents/MacOS/Lumenweaver"},
      {FileOperation::listDirectory, EACCES, 1, bundle + "/Contents/Resources"},
      {FileOperation::listDirectory, EACCES, 1, bundle + "/Contents/_CodeSignature"},
  };
  PosixFileSystem posix;
  for (const test::Fault& fault : faults) {
    SCOPED_TRACE(fault.path + " " + std::string(test::operationName(fault.operation)));
    test::FaultInjectingFileSystem fileSystem(posix);
    OpenSSLCodeSigningServices services(fileSystem, directory / "anchors");
    auto code = created(services, bundle);
    fileSystem.inject(fault);
    EXPECT_EQ(services.checkValidity(*code, validityFlags, nullptr), Failure::sealBroken);
    EXPECT_EQ(fileSystem.faultsRaised(), 1);
  }
}

TEST(CodeSigningCalls, EveryFileOfALargeSealIsCheckedAcrossTheHashingThreads) {
  test::TempDirectory directory;
  std::filesystem::create_directory(directory / "anchors");
  test::BundleContents contents;
  for (int i = 0; i < 300; ++i)
    contents.files.emplace_back("Contents/Resources/r" + std::to_string(i % 7) + "/f" +
                                    std::to_string(i),
                                std::string(static_cast<std::size_t>(i * 37 % 5000), 'a' + i % 26));
  const std::string bundle = test::writeBundle(directory.path(), contents);
  test::signBundle(bundle, signing().identity(), "com.lumenweaver.desktop");
  PosixFileSystem fileSystem;
  OpenSSLCodeSigningServices services(fileSystem, directory / "anchors");
  EXPECT_EQ(services.checkValidity(*created(services, bundle), validityFlags, nullptr),
            codeSigningSuccess);
  // One changed byte in the last file hashed is still found.
  test::writeFile(bundle + "/Contents/Resources/r5/f299",
                  std::string(299 * 37 % 5000 - 1, 'a' + 299 % 26) + "!", 0644);
  EXPECT_EQ(services.checkValidity(*created(services, bundle), validityFlags, nullptr),
            Failure::sealBroken);
}

}  // namespace
}  // namespace lw
