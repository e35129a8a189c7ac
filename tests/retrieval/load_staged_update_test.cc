#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "retrieval/staging_fixture.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/canonical_json.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::fixedUUID;
using test::installedBuild;
using test::installedVersion;
using test::makeDirectory;
using test::makeLink;
using test::raisedCase;
using test::readFile;
using test::systemErrorOf;
using test::writeFile;
using Case = UpdateSecurityError;

class LoadStagedUpdateTest : public test::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    staged = stage();
  }

  ValidatedUpdate load(const std::string& directory) {
    return VerifiedArtifactStager::loadStagedUpdate(
        platform, directory,
        InstalledRelease{test::testSigningKey().publicKeyBase64,
                         test::appIdentifier, std::string(installedVersion),
                         installedBuild});
  }
  std::optional<Case> loadCase(const std::string& directory) {
    return raisedCase<Case>([&] { load(directory); });
  }
  JsonObject receiptJSON() const { return JsonObject::parse(readFile(staged.receiptPath)); }

  StagedUpdate staged;
};

TEST_F(LoadStagedUpdateTest, ReturnsTheUpdateThatWasStaged) {
  EXPECT_EQ(load(stagedDirectory()), update);
  // The same directory spelled with "." and ".." components.
  EXPECT_EQ(load(staging + "/./x/../" + "2.4.0-317-" + std::string(fixedUUID)), update);
}

TEST_F(LoadStagedUpdateTest, RefusesTamperedReceipts) {
  UpdateManifest otherApplication = test::sampleManifest();
  otherApplication.appIdentifier = "com.example.other";
  const auto otherEnvelope = JsonObject::parse(test::signedEnvelope(otherApplication));

  struct Row {
    const char* name;
    std::function<std::string(JsonObject)> tamper;  // the receipt's new bytes
    Case expected;
  };
  auto set = [](const char* key, JsonObject value) {
    return [=](JsonObject receipt) {
      receipt[key] = value;
      return receipt.dump();
    };
  };
  const std::vector<Row> rows = {
      {"signature over other bytes",
       set("manifestSignature", test::base64Of(std::string(64, '\x5a'))), Case::invalidSignature},
      {"another validly signed manifest",
       [&](JsonObject receipt) {
         receipt["manifestPayload"] = otherEnvelope["payload"];
         receipt["manifestSignature"] = otherEnvelope["signature"];
         return receipt.dump();
       },
       Case::wrongApplication},
      {"unsigned version", set("version", "2.4.1"), Case::invalidSignature},
      {"unsigned build", set("build", 318), Case::invalidSignature},
      {"unsigned hash", set("artifactSHA256", std::string(64, '0')), Case::invalidSignature},
      {"archive outside the directory", set("artifactFileName", "../LumenweaverUpdate.zip"),
       Case::malformedEnvelope},
      {"other archive name", set("artifactFileName", "receipt.json"), Case::malformedEnvelope},
      {"schema 2", set("schemaVersion", 2), Case::malformedEnvelope},
      {"build as text", set("build", "317"), Case::malformedEnvelope},
      {"member missing",
       [](JsonObject receipt) {
         receipt.erase("manifestSignature");
         return receipt.dump();
       },
       Case::malformedEnvelope},
      {"not JSON", [](JsonObject) { return std::string("receipt"); }, Case::malformedEnvelope},
  };
  const std::string original = readFile(staged.receiptPath);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(staged.receiptPath, row.tamper(receiptJSON()));
    EXPECT_EQ(loadCase(stagedDirectory()), row.expected);
    writeFile(staged.receiptPath, original);
  }
  EXPECT_EQ(load(stagedDirectory()), update);
}

TEST_F(LoadStagedUpdateTest, ReadsNoReceiptLargerThanOneMebibyte) {
  // Padding keeps the receipt valid, so only the size can refuse it.
  const std::string receipt = readFile(staged.receiptPath);
  const std::size_t limit = 1'048'576;
  writeFile(staged.receiptPath, receipt + std::string(limit - receipt.size(), ' '));
  EXPECT_EQ(load(stagedDirectory()), update);

  writeFile(staged.receiptPath, receipt + std::string(limit + 1 - receipt.size(), ' '));
  EXPECT_EQ(loadCase(stagedDirectory()), Case::unsafeStagingDirectory);
}

TEST_F(LoadStagedUpdateTest, RefusesItemsOfTheWrongKindEvenWhenTheyLeadToGoodFiles) {
  const std::string directory = stagedDirectory();
  const std::string receipt = directory + "/receipt.json";
  const std::string archive = directory + "/LumenweaverUpdate.zip";
  const std::string receiptCopy = temp / "receipt-copy.json";
  const std::string archiveCopy = temp / "archive-copy.zip";
  writeFile(receiptCopy, readFile(receipt));
  writeFile(archiveCopy, readFile(archive));

  struct Row {
    const char* name;
    std::function<std::string()> prepare;  // gives the directory to load
    std::function<void()> undo;
  };
  const std::vector<Row> rows = {
      {"relative directory", [] { return std::string("staging/x"); }, [] {}},
      {"directory given by a symbolic link",
       [&] {
         makeLink(directory, temp / "link");
         return temp / "link";
       },
       [&] { std::filesystem::remove(temp / "link"); }},
      {"receipt is a symbolic link",
       [&] {
         std::filesystem::remove(receipt);
         makeLink(receiptCopy, receipt);
         return directory;
       },
       [&] { std::filesystem::remove(receipt); }},
      {"receipt is a directory",
       [&] {
         std::filesystem::remove(receipt);
         makeDirectory(receipt);
         return directory;
       },
       [&] { std::filesystem::remove(receipt); }},
      {"receipt is a FIFO",
       [&] {
         std::filesystem::remove(receipt);
         EXPECT_EQ(::mkfifo(receipt.c_str(), 0600), 0);
         return directory;
       },
       [&] { std::filesystem::remove(receipt); }},
      {"archive is a symbolic link",
       [&] {
         std::filesystem::remove(archive);
         makeLink(archiveCopy, archive);
         return directory;
       },
       [&] { std::filesystem::remove(archive); }},
      {"archive is a directory",
       [&] {
         std::filesystem::remove(archive);
         makeDirectory(archive);
         return directory;
       },
       [&] { std::filesystem::remove(archive); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(loadCase(row.prepare()), Case::unsafeStagingDirectory);
    row.undo();
    writeFile(receipt, readFile(receiptCopy));
    writeFile(archive, readFile(archiveCopy));
  }
  EXPECT_EQ(load(directory), update);
}

TEST_F(LoadStagedUpdateTest, RefusesAnArchiveWithOtherBytes) {
  writeFile(staged.artifactPath, "abd");
  EXPECT_EQ(loadCase(stagedDirectory()), Case::artifactHashMismatch);
}

TEST_F(LoadStagedUpdateTest, MissingItemsFailWithThePlatformError) {
  EXPECT_EQ(systemErrorOf([&] { load(staging + "/missing"); }),
            ENOENT);

  std::filesystem::remove(staged.artifactPath);
  EXPECT_EQ(systemErrorOf([&] { load(stagedDirectory()); }), ENOENT);

  std::filesystem::remove(staged.receiptPath);
  EXPECT_EQ(systemErrorOf([&] { load(stagedDirectory()); }), ENOENT);
}

}  // namespace
}  // namespace lw
