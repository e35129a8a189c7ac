// The install result record and its file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/install_result_file.h"
#include "app/install_result_record.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2001-01-01 00:00:00 UTC is Unix time 978307200.
const Clock::time_point referenceDate{978'307'200s};

TEST(InstallResultRecord, CompletedAtCountsSecondsFromTheReferenceDate) {
  EXPECT_EQ(secondsSinceReferenceDate(referenceDate), 0.0);
  EXPECT_EQ(secondsSinceReferenceDate(Clock::time_point{}), -978'307'200.0);
  // 2024-02-29 12:00:00.5 UTC; the fraction survives the subtraction.
  EXPECT_EQ(secondsSinceReferenceDate(Clock::time_point{1'709'208'000'500ms}), 730'900'800.5);
}

TEST(InstallResultRecord, EncodesCanonicallyWithAbsentMembersLeftOut) {
  struct Case {
    InstallResultRecord record;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{true, {}, {}, "Lumenweaver was updated successfully.", referenceDate + 700'000'000'250ms},
       R"({"completedAt":700000000.25,"message":"Lumenweaver was updated successfully.","succeeded":true})"},
      // A whole number of seconds is still written as a number with a fraction part.
      {{false, {}, {}, "The update was not installed.", referenceDate + 12s},
       R"({"completedAt":12.0,"message":"The update was not installed.","succeeded":false})"},
      {{false, "2.4.0", 317, "m/n", referenceDate - 1500ms},
       R"({"build":317,"completedAt":-1.5,"message":"m/n","succeeded":false,"version":"2.4.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalJSON::encode(c.record.toJSON()), c.bytes);
}

class InstallResultFile : public ::testing::Test {
 protected:
  InstallResultRecord record(bool succeeded, const char* message) {
    return {succeeded, {}, {}, message, referenceDate + 1s};
  }

  TempDirectory temp;
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
};

TEST_F(InstallResultFile, CreatesMissingDirectoriesPrivateAndWritesThePrivateRecord) {
  const std::string area = temp / "a";
  const std::string file = area + "/b/last-install-result.json";
  writeInstallResult(platform, record(true, "ok"), file);

  EXPECT_EQ(permissionsOf(area), 0700u);
  EXPECT_EQ(permissionsOf(area + "/b"), 0700u);
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(readFile(file), R"({"completedAt":1.0,"message":"ok","succeeded":true})");
}

TEST_F(InstallResultFile, ReplacesAnEarlierRecordWholeAndLeavesTheDirectoryAsItWas) {
  const std::string area = temp / "area";
  ASSERT_EQ(::mkdir(area.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(area.c_str(), 0755), 0);
  const std::string file = area + "/last-install-result.json";
  writeFile(file, std::string(4096, 'x'), 0644);

  writeInstallResult(platform, record(false, "second"), file);

  EXPECT_EQ(readFile(file), R"({"completedAt":1.0,"message":"second","succeeded":false})");
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(permissionsOf(area), 0755u);
  // Nothing but the record: the temporary file of the atomic write is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(area),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(InstallResultFile, FailuresAreThePlatformsErrorsAndLeaveTheEarlierRecord) {
  // The result directory's place is taken by a file.
  writeFile(temp / "taken", "");
  EXPECT_EQ(systemErrorOf([&] {
              writeInstallResult(platform, record(true, "x"),
                                 temp / "taken/last-install-result.json");
            }),
            ENOTDIR);

  // The file's place is taken by a directory that is not empty.
  const std::string file = temp / "last-install-result.json";
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  writeFile(file + "/inside", "kept");
  EXPECT_NE(systemErrorOf([&] { writeInstallResult(platform, record(true, "x"), file); }), 0);
  EXPECT_EQ(readFile(file + "/inside"), "kept");
}

}  // namespace
}  // namespace lw::test
