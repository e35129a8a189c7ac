#pragma once
// A release directory for signer tests: a key file holding the RFC 8032 test seed and
// a three-byte archive "abc", on the real file system, with the effective user id
// under the test's control.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/system_services.h"
#include "platform/platform.h"
#include "platform/posix/file_system.h"
#include "security/url.h"
#include "signing/offline_manifest_signer.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw::test {

class FixedUserSystemServices final : public ForwardingSystemServices {
 public:
  FixedUserSystemServices() : ForwardingSystemServices(real_) {}
  std::uint32_t userId = ::geteuid();
  std::uint32_t effectiveUserId() override { return userId; }
  std::string runningSystemVersionText() override { return "14.0.0"; }
  std::string randomUUID() override { return "00000000-0000-4000-8000-000000000000"; }

 private:
  PosixSystemServices real_;
};

class SigningFixture : public ::testing::Test {
 protected:
  SigningFixture() {
    writeFile(keyPath, testSigningKey().seed, 0600);
    writeFile(archivePath, "abc", 0644);
  }

  OfflineManifestSigningResult signRelease(
      const std::string& artifactURL = "https://updates.example.test/LumenweaverUpdate.zip",
      std::string_view version = sampleVersion) {
    return OfflineManifestSigner::sign(platform, sampleAppIdentifier, version, sampleBuild,
                                       "13.0", *URL::parse(artifactURL), archivePath, keyPath);
  }

  std::optional<OfflineManifestSigningError> signingError() {
    return raisedCase<OfflineManifestSigningError>([&] { signRelease(); });
  }

  TempDirectory directory;
  const std::string keyPath = directory / "signing.key";
  const std::string archivePath = directory / "LumenweaverUpdate.zip";
  PosixFileSystem fileSystem;
  FixedUserSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
};

}  // namespace lw::test
