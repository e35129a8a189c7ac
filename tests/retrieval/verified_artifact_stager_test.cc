#include "retrieval/verified_artifact_stager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/system_services.h"
#include "retrieval/staging_fixture.h"
#include "support/fault_injecting_file_system.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::exists;
using test::FileOperation;
using test::fixedUUID;
using test::makeDirectory;
using test::makeLink;
using test::permissionsOf;
using test::raisedCase;
using test::readFile;
using test::systemErrorOf;
using test::writeFile;
using Case = UpdateSecurityError;

using VerifiedArtifactStagerTest = test::StagingFixture;

TEST_F(VerifiedArtifactStagerTest, StagesIntoNewPrivateDirectoryCreatingMissingParents) {
  staging = temp / "a/b/staging";
  const StagedUpdate staged = stage();

  const std::string directory = temp / "a/b/staging/2.4.0-317-" + std::string(fixedUUID);
  EXPECT_EQ(staged.artifactPath, directory + "/LumenweaverUpdate.zip");
  EXPECT_EQ(staged.receiptPath, directory + "/receipt.json");
  EXPECT_EQ(readFile(staged.artifactPath), "abc");
  EXPECT_FALSE(exists(download));
  EXPECT_EQ(StagedUpdateReceipt::decode(readFile(staged.receiptPath)), staged.receipt);

  for (const auto& path : {temp / "a", temp / "a/b", staging, directory})
    EXPECT_EQ(permissionsOf(path), 0700u) << path;
  EXPECT_EQ(permissionsOf(staged.artifactPath), 0600u);
  EXPECT_EQ(permissionsOf(staged.receiptPath), 0600u);
}

TEST_F(VerifiedArtifactStagerTest, WritesTheReceiptInCanonicalForm) {
  const StagedUpdate staged = stage();
  const auto& envelope = update.envelope;
  // The fixture must exercise the "/" rule: base64 texts that contain one.
  ASSERT_NE((envelope.payload + envelope.signature).find('/'), std::string::npos);

  const std::string expected = R"({"artifactFileName":"LumenweaverUpdate.zip","artifactSHA256":")" +
                               std::string(test::sampleArtifactSHA256) +
                               R"(","build":317,"manifestPayload":")" + envelope.payload +
                               R"(","manifestSignature":")" + envelope.signature +
                               R"(","schemaVersion":1,"version":"2.4.0"})";
  EXPECT_EQ(readFile(staged.receiptPath), expected);
  EXPECT_EQ(staged.receipt.canonicalBytes(), expected);
}

TEST_F(VerifiedArtifactStagerTest, NarrowsAnExistingStagingDirectoryTo0700) {
  makeDirectory(staging, 0755);
  stage();
  EXPECT_EQ(permissionsOf(staging), 0700u);
}

TEST_F(VerifiedArtifactStagerTest, EveryStageMakesItsOwnDirectory) {
  PosixSystemServices randomUUIDs;
  test::TestPlatform realParts{fileSystem, randomUUIDs};
  Platform& realPlatform = realParts.platform;
  const StagedUpdate first = VerifiedArtifactStager::stage(realPlatform, download, update, staging);
  writeFile(download, "abc");
  const StagedUpdate second =
      VerifiedArtifactStager::stage(realPlatform, download, update, staging);
  EXPECT_NE(first.artifactPath, second.artifactPath);
  EXPECT_EQ(readFile(first.artifactPath), "abc");
  EXPECT_EQ(readFile(second.artifactPath), "abc");
}

TEST_F(VerifiedArtifactStagerTest, RefusesUnsafeArgumentsBeforeCreatingAnything) {
  const std::string elsewhere = temp / "elsewhere";
  makeDirectory(elsewhere);
  writeFile(temp / "copy.zip", "abc");

  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string download;
    std::string staging;
  };
  const std::string absoluteStaging = staging;
  const std::vector<Row> rows = {
      {"relative download", [] {}, "download.zip", absoluteStaging},
      {"relative staging directory", [] {}, download, "staging"},
      {"download is a symbolic link", [&] { makeLink(temp / "copy.zip", temp / "link.zip"); },
       temp / "link.zip", absoluteStaging},
      {"download is a directory", [&] { makeDirectory(temp / "dir.zip"); }, temp / "dir.zip",
       absoluteStaging},
      {"staging directory is a symbolic link to a directory",
       [&] { makeLink(elsewhere, absoluteStaging); }, download, absoluteStaging},
      {"staging directory is a regular file", [&] { writeFile(temp / "file", "x"); }, download,
       temp / "file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    EXPECT_EQ(raisedCase<Case>([&] {
                VerifiedArtifactStager::stage(platform, row.download, update, row.staging);
              }),
              Case::unsafeStagingDirectory);
    EXPECT_EQ(readFile(download), "abc");
    EXPECT_EQ(readFile(temp / "copy.zip"), "abc");
    EXPECT_EQ(permissionsOf(elsewhere), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(std::filesystem::is_directory(std::filesystem::symlink_status(absoluteStaging)));
    std::filesystem::remove(absoluteStaging);
  }
  EXPECT_EQ(readFile(temp / "file"), "x");
}

TEST_F(VerifiedArtifactStagerTest, DoesNotCreateThroughADanglingStagingLink) {
  makeLink(temp / "target", staging);
  EXPECT_NE(systemErrorOf([&] { stage(); }), 0);
  EXPECT_FALSE(exists(temp / "target"));
  EXPECT_EQ(readFile(download), "abc");
}

TEST_F(VerifiedArtifactStagerTest, HashMismatchCreatesNothingAndLeavesTheDownload) {
  writeFile(download, "abd");
  EXPECT_EQ(raisedCase<Case>([&] { stage(); }), Case::artifactHashMismatch);
  EXPECT_FALSE(exists(staging));
  EXPECT_EQ(readFile(download), "abd");
}

TEST_F(VerifiedArtifactStagerTest, NeverReusesOrRemovesAnExistingStagedDirectory) {
  makeDirectory(staging);
  makeDirectory(stagedDirectory());
  writeFile(stagedDirectory() + "/other", "kept");

  EXPECT_EQ(systemErrorOf([&] { stage(); }), EEXIST);
  EXPECT_EQ(readFile(stagedDirectory() + "/other"), "kept");
  EXPECT_EQ(readFile(download), "abc");
}

TEST_F(VerifiedArtifactStagerTest, FailureAfterCreatingTheStagedDirectoryRemovesIt) {
  struct Row {
    FileOperation operation;
    const char* pathSuffix;
    bool downloadStays;  // whether the failure came before the move succeeded
  };
  const Row rows[] = {
      {FileOperation::moveItem, "/LumenweaverUpdate.zip", true},
      {FileOperation::setPermissions, "/LumenweaverUpdate.zip", false},
      {FileOperation::openForReading, "/LumenweaverUpdate.zip", false},
      {FileOperation::writeFileAtomically, "/receipt.json", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.operation << " " << row.pathSuffix);
    writeFile(download, "abc");
    fileSystem.clear();
    fileSystem.inject({.operation = row.operation, .call = 0, .pathEnding = row.pathSuffix});

    EXPECT_EQ(systemErrorOf([&] { stage(); }), EIO);
    EXPECT_FALSE(exists(stagedDirectory()));
    EXPECT_EQ(exists(download), row.downloadStays);
    EXPECT_EQ(permissionsOf(staging), 0700u);
  }
}

TEST_F(VerifiedArtifactStagerTest, AFailedCleanUpDoesNotHideTheCause) {
  fileSystem.inject(
      {.operation = FileOperation::writeFileAtomically, .call = 0, .pathEnding = "/receipt.json"});
  fileSystem.inject({.operation = FileOperation::removeTree, .error = EACCES, .call = 0});
  EXPECT_EQ(systemErrorOf([&] { stage(); }), EIO);
}

TEST_F(VerifiedArtifactStagerTest, ArchiveAlteredByTheMoveIsRefusedAndRemoved) {
  fileSystem.alterMovedFile = true;
  EXPECT_EQ(raisedCase<Case>([&] { stage(); }), Case::artifactHashMismatch);
  EXPECT_FALSE(exists(stagedDirectory()));
  EXPECT_FALSE(exists(stagedDirectory() + "/receipt.json"));
}

}  // namespace
}  // namespace lw
