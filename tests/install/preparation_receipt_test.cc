#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "install/install_preparation_receipt.h"
#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "security/canonical_json.h"
#include "support/fault_injecting_file_system.h"
#include "support/malformed_records.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw {
namespace {

using test::raisedCase;
using test::systemErrorOf;
using test::writeFile;
using Case = UpdateInstallError;

const std::string sampleHash =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

InstallPreparationReceipt sampleReceipt() {
  InstallPreparationReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.applicationIdentifier = "com.lumenweaver.desktop";
  receipt.version = "2.1.0";
  receipt.build = 210;
  receipt.artifactSHA256 = sampleHash;
  receipt.candidateDirectoryName = "Lumenweaver.app";
  return receipt;
}

TEST(InstallPreparationReceipt, EncodesCanonicallyAndDecodesBack) {
  const std::string bytes = sampleReceipt().canonicalBytes();
  EXPECT_EQ(bytes, R"({"applicationIdentifier":"com.lumenweaver.desktop","artifactSHA256":")" +
                       sampleHash +
                       R"(","build":210,"candidateDirectoryName":"Lumenweaver.app",)"
                       R"("schemaVersion":1,"version":"2.1.0"})");
  EXPECT_EQ(InstallPreparationReceipt::decode(bytes), sampleReceipt());

  // "/" stays raw, as in every document the program writes.
  InstallPreparationReceipt slashed = sampleReceipt();
  slashed.version = "2.1.0+a/b";
  EXPECT_NE(slashed.canonicalBytes().find("\"2.1.0+a/b\""), std::string::npos);
}

TEST(InstallPreparationReceipt, DecodesAnyMemberOrderAndIgnoresUnknownMembers) {
  const std::string bytes =
      "\n{ \"version\": \"2.1.0\", \"extra\": [1, {\"x\": null}], \"schemaVersion\": 1,"
      " \"candidateDirectoryName\": \"Lumenweaver.app\", \"build\": 210, \"artifactSHA256\": \"" +
      sampleHash + "\", \"applicationIdentifier\": \"com.lumenweaver.desktop\" }\n";
  EXPECT_EQ(InstallPreparationReceipt::decode(bytes), sampleReceipt());

  // Any schema version is read; judging it is the loader's business.
  JsonObject later = JsonObject::parse(sampleReceipt().canonicalBytes());
  later["schemaVersion"] = 2;
  EXPECT_EQ(InstallPreparationReceipt::decode(later.dump()).schemaVersion, 2);
}

TEST(InstallPreparationReceipt, RefusesMissingMembersAndWrongKinds) {
  const JsonObject valid = JsonObject::parse(sampleReceipt().canonicalBytes());
  for (const auto& document : test::malformedVariants(valid)) {
    EXPECT_THROW(InstallPreparationReceipt::decode(document), JsonReadError) << document;
  }
}

// A staged directory S holding one preparation directory, on the real file system.
class PreparationReadBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirectory(staged);
    makeDirectory(preparation);
  }

  static void makeDirectory(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  }
  static void makeSymlink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }

  std::optional<Case> validateCase(const std::string& directory) {
    return raisedCase<Case>([&] { validatePreparationDirectory(platform, directory, staged); });
  }
  std::optional<Case> loadCase() {
    return raisedCase<Case>([&] { loadPreparationReceipt(platform, preparation); });
  }

  test::TempDirectory temp;
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
  std::string staged = temp / "2.1.0-210-S";
  std::string preparation = staged + "/InstallPreparation-X";
  std::string record = preparation + "/install-preparation.json";
};

TEST_F(PreparationReadBackTest, LocationRules) {
  makeDirectory(staged + "/sub");
  makeDirectory(staged + "/sub/InstallPreparation-X");
  makeDirectory(staged + "/Other-X");
  makeDirectory(temp / "elsewhere");
  makeSymlink(temp / "elsewhere", staged + "/InstallPreparation-L");
  makeSymlink(preparation, staged + "/InstallPreparation-Link");
  writeFile(staged + "/InstallPreparation-F", "");

  struct Row {
    std::string directory;
    std::optional<Case> expected;
  };
  const std::vector<Row> rows = {
      {preparation, std::nullopt},
      {staged + "/./InstallPreparation-X", std::nullopt},
      {staged + "/sub/../InstallPreparation-X/", std::nullopt},
      {staged + "/InstallPreparation-", std::nullopt},  // created below: the rest is free
      {staged + "/sub/InstallPreparation-X", Case::unsafePreparation},
      {staged + "/Other-X", Case::unsafePreparation},
      {staged + "/installpreparation-X", Case::unsafePreparation},
      {staged + "/InstallPreparation-L", Case::unsafePreparation},
      {staged + "/InstallPreparation-Link", Case::unsafePreparation},
      {staged + "/InstallPreparation-F", Case::unsafePreparation},
      {staged, Case::unsafePreparation},
      {staged + "/InstallPreparation-X/..", Case::unsafePreparation},
      {temp / "InstallPreparation-X", Case::unsafePreparation},
      {"2.1.0-210-S/InstallPreparation-X", Case::unsafePreparation},
  };
  makeDirectory(staged + "/InstallPreparation-");
  for (const auto& row : rows) {
    EXPECT_EQ(validateCase(row.directory), row.expected) << row.directory;
  }

  // The staged directory may be spelled with "." and ".." too.
  EXPECT_EQ(raisedCase<Case>([&] {
              validatePreparationDirectory(platform, preparation, temp / "x/../2.1.0-210-S/.");
            }),
            std::nullopt);
  EXPECT_EQ(raisedCase<Case>([&] { validatePreparationDirectory(platform, preparation, "rel"); }),
            Case::unsafePreparation);
}

TEST_F(PreparationReadBackTest, MissingPreparationIsThePlatformsError) {
  EXPECT_EQ(systemErrorOf([&] {
              validatePreparationDirectory(platform, staged + "/InstallPreparation-M", staged);
            }),
            ENOENT);
}

TEST_F(PreparationReadBackTest, ReadsTheRecordBack) {
  writeFile(record, sampleReceipt().canonicalBytes());
  EXPECT_EQ(loadPreparationReceipt(platform, preparation), sampleReceipt());
  EXPECT_EQ(loadPreparationReceipt(platform, staged + "/./sub/../InstallPreparation-X"),
            sampleReceipt());
}

TEST_F(PreparationReadBackTest, RefusesRecordsOfTheWrongSizeOrContent) {
  const std::string valid = sampleReceipt().canonicalBytes();
  // Padded with white space after the object, so only the size differs.
  auto ofSize = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  JsonObject schemaTwo = JsonObject::parse(valid);
  schemaTwo["schemaVersion"] = 2;
  JsonObject withoutBuild = JsonObject::parse(valid);
  withoutBuild.erase("build");
  JsonObject buildAsText = JsonObject::parse(valid);
  buildAsText["build"] = "210";

  struct Row {
    const char* name;
    std::string bytes;
    std::optional<Case> expected;
  };
  const std::vector<Row> rows = {
      {"exactly the limit", ofSize(1'048'576), std::nullopt},
      {"one byte over the limit", ofSize(1'048'577), Case::unsafePreparation},
      {"schemaVersion 2", schemaTwo.dump(), Case::unsafePreparation},
      {"a missing member", withoutBuild.dump(), Case::unsafePreparation},
      {"a string where an integer belongs", buildAsText.dump(), Case::unsafePreparation},
      {"invalid JSON", valid.substr(0, valid.size() - 1), Case::unsafePreparation},
      {"empty", "", Case::unsafePreparation},
  };
  for (const auto& row : rows) {
    writeFile(record, row.bytes);
    EXPECT_EQ(loadCase(), row.expected) << row.name;
  }
}

TEST_F(PreparationReadBackTest, RefusesRecordsThatAreNotRegularFiles) {
  writeFile(temp / "elsewhere.json", sampleReceipt().canonicalBytes());
  makeSymlink(temp / "elsewhere.json", record);
  EXPECT_EQ(loadCase(), Case::unsafePreparation) << "a symbolic link";

  ASSERT_EQ(::unlink(record.c_str()), 0);
  makeDirectory(record);
  EXPECT_EQ(loadCase(), Case::unsafePreparation) << "a directory";

  ASSERT_EQ(::rmdir(record.c_str()), 0);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_EQ(loadCase(), Case::unsafePreparation) << "a FIFO (and the open does not hang)";
}

TEST_F(PreparationReadBackTest, MissingRecordIsThePlatformsError) {
  EXPECT_EQ(systemErrorOf([&] { loadPreparationReceipt(platform, preparation); }), ENOENT);
  EXPECT_EQ(raisedCase<Case>([&] { loadPreparationReceipt(platform, "InstallPreparation-X"); }),
            Case::unsafePreparation);
}

// Once the record is open, nothing the platform says about it is passed on: a read that
// fails halfway is an unsafe preparation like any other unreadable record.
TEST_F(PreparationReadBackTest, AFailedReadIsAnUnsafePreparation) {
  writeFile(record, sampleReceipt().canonicalBytes());
  test::FaultInjectingFileSystem faults{fileSystem};
  faults.failCall(test::FileOperation::read, 1, EIO);
  test::TestPlatform faulty{faults, system};
  EXPECT_EQ(raisedCase<Case>([&] { loadPreparationReceipt(faulty.platform, preparation); }),
            Case::unsafePreparation);
  EXPECT_EQ(faults.faultsRaised(), 1);
}

}  // namespace
}  // namespace lw
