#pragma once
// A release directory for signer tests: a key file holding the RFC 8032 test seed and
// a three-byte archive "abc", on the real file system, with the effective user id
// under the test's control.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/file_system.h"
#include "security/url.h"
#include "signing/offline_manifest_signer.h"
#include "support/fake_system_services.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw::test {

class SigningFixture : public ::testing::Test {
 protected:
  SigningFixture() {
    system.systemVersion = "14.0.0";
    system.uuid = "00000000-0000-4000-8000-000000000000";
    writeFile(keyPath, testSigningKey().seed, 0600);
    writeFile(archivePath, "abc", 0644);
  }

  OfflineManifestSigningResult signRelease(
      const std::string& artifactURL = "https://updates.example.test/LumenweaverUpdate.zip",
      std::string_view version = sampleVersion) {
    return OfflineManifestSigner::sign(platform, appIdentifier, version, sampleBuild,
                                       "13.0", *URL::parse(artifactURL), archivePath, keyPath);
  }

  std::optional<OfflineManifestSigningError> signingError() {
    return raisedCase<OfflineManifestSigningError>([&] { signRelease(); });
  }

  TempDirectory directory;
  const std::string keyPath = directory / "signing.key";
  const std::string archivePath = directory / "LumenweaverUpdate.zip";
  PosixFileSystem fileSystem;
  FakeSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
};

}  // namespace lw::test
