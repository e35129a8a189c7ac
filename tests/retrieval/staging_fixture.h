#pragma once
// Shared set-up for the staging tests: the sample update verified as the installed
// 2.3.0 (300) would see it, a fixed UUID so the staged directory's name is known, and a
// file system that fails one chosen step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "retrieval/verified_artifact_stager.h"
#include "support/fake_system_services.h"
#include "support/fault_injecting_file_system.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw::test {

inline constexpr std::string_view fixedUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
inline constexpr std::string_view installedVersion = "2.3.0";
inline constexpr std::int64_t installedBuild = 300;

// Fails the steps a test chooses, so it can break any single step of a stage and look
// at what is left on disk; and can make the move "arrive" with other bytes.
class FaultyFileSystem final : public FaultInjectingFileSystem {
 public:
  using FaultInjectingFileSystem::FaultInjectingFileSystem;

  bool alterMovedFile = false;

  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    return std::make_unique<AlteringDirectory>(FaultInjectingFileSystem::openDirectory(path),
                                               *this, path);
  }

 private:
  // Moves into an open directory "arrive" altered too, in directories opened from it.
  class AlteringDirectory final : public ForwardingDirectory {
   public:
    AlteringDirectory(std::unique_ptr<Directory> target, FaultyFileSystem& owner, std::string path)
        : ForwardingDirectory(std::move(target)), owner_(owner), path_(std::move(path)) {}
    void moveIn(const std::string& sourcePath, const std::string& name) override {
      target_->moveIn(sourcePath, name);
      if (owner_.alterMovedFile) writeFile(path_ + "/" + name, "abd");
    }
    std::unique_ptr<Directory> createDirectory(const std::string& name,
                                               std::uint32_t permissions) override {
      return std::make_unique<AlteringDirectory>(target_->createDirectory(name, permissions),
                                                 owner_, path_ + "/" + name);
    }

   private:
    FaultyFileSystem& owner_;
    std::string path_;
  };
};

inline ValidatedUpdate verifiedUpdate(const UpdateManifest& manifest) {
  return UpdateManifestVerifier::verify(
      signedEnvelope(manifest),
      InstalledRelease{testSigningKey().publicKeyBase64, test::appIdentifier,
                       std::string(installedVersion), installedBuild});
}

class StagingFixture : public ::testing::Test {
 protected:
  StagingFixture() {
    system.systemVersion = "14.0.0";
    system.uuid = std::string(fixedUUID);
  }
  // The sample manifest's hash is that of "abc".
  void SetUp() override { writeFile(download, "abc"); }

  StagedUpdate stage() {
    return VerifiedArtifactStager::stage(platform, download, update, staging);
  }
  std::string stagedDirectory() const { return staging + "/2.4.0-317-" + std::string(fixedUUID); }

  TempDirectory temp;
  PosixFileSystem posix;
  FaultyFileSystem fileSystem{posix};
  FakeSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
  ValidatedUpdate update = verifiedUpdate(sampleManifest());
  std::string download = temp / "download.zip";
  std::string staging = temp / "staging";
};

}  // namespace lw::test
