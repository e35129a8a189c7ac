// runExternalTool on the real process runner: what counts as a failed tool, the fixed
// environment, and the platform error of a tool that cannot start.

#include "install/external_tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "install/update_install_error.h"
#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_archive.h"
#include "support/test_platform.h"

namespace lw {
namespace {

using test::TempDirectory;

struct ExternalToolRunner : testing::Test {
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  test::TestPlatform parts{fileSystem, system};
  Platform& platform = parts.platform;
  TempDirectory directory;

  std::string tool(const std::string& body) {
    const std::string path = directory / "tool";
    test::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
};

TEST_F(ExternalToolRunner, AnythingButAClean0ExitWithinTheLimitIsAnInvalidBundle) {
  struct Case {
    const char* body;
    std::size_t limit;
    std::optional<std::string> output;  // none: invalidApplicationBundle
  } cases[] = {
      {"printf 12345", 5, "12345"},  // exactly the limit passes
      {"printf 123456", 5, std::nullopt},
      {"exit 0", 0, ""},
      {"printf x", 0, std::nullopt},
      {"printf 'all of it'; exit 3", 100, std::nullopt},
      {"printf 'all of it'; kill -KILL $$", 100, std::nullopt},
      {"kill -SEGV $$", 100, std::nullopt},
      {"/usr/bin/head -c 1048576 /dev/zero", 1048576, std::string(1048576, '\0')},
      {"/usr/bin/head -c 1048577 /dev/zero", 1048576, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string output;
    auto raised = test::raisedCase<UpdateInstallError>(
        [&] { output = runExternalTool(platform, tool(c.body), {}, c.limit); });
    if (c.output) {
      EXPECT_EQ(raised, std::nullopt);
      EXPECT_EQ(output, *c.output);
    } else {
      EXPECT_EQ(raised, UpdateInstallError::invalidApplicationBundle);
    }
  }
}

TEST_F(ExternalToolRunner, ToolsGetTheFixedEnvironmentAndExactlyTheirArguments) {
  EXPECT_EQ(runExternalTool(platform, "/usr/bin/env", {}, 1000),
            "PATH=/usr/bin:/bin\nLC_ALL=C.UTF-8\n");
  EXPECT_EQ(runExternalTool(platform, ToolInvocation{"/usr/bin/printf", {"[%s]", "a b", "*"}}, 100),
            "[a b][*]");
}

TEST_F(ExternalToolRunner, AToolThatCannotStartRaisesThePlatformErrorUnchanged) {
  test::writeFile(directory / "not-executable", "#!/bin/sh\n", 0644);
  EXPECT_EQ(test::systemErrorOf([&] { runExternalTool(platform, directory / "missing", {}, 10); }),
            ENOENT);
  EXPECT_EQ(
      test::systemErrorOf([&] { runExternalTool(platform, directory / "not-executable", {}, 10); }),
      EACCES);
}

// The policies read the lister's text as UTF-8; under the tool environment's locale the
// lister must print UTF-8 names byte for byte, not escaped or transliterated.
TEST_F(ExternalToolRunner, TheListerPrintsUTF8NamesAsTheyAre) {
  const std::string archive = directory / "names.zip";
  test::writeZipArchive(archive, {test::zip::directory("Lumenweaver.app/"),
                                  test::zip::file("Lumenweaver.app/Résumé 日本.txt"),
                                  test::zip::file("Lumenweaver.app/\u00e9\u0301 \U0001F642")});
  EXPECT_EQ(runExternalTool(platform, platform.tools.listArchiveNames(archive), 1000),
            "Lumenweaver.app/\nLumenweaver.app/Résumé 日本.txt\nLumenweaver.app/\u00e9\u0301 "
            "\U0001F642\n");
  const std::string longListing =
      runExternalTool(platform, platform.tools.listArchiveLong(archive), 10000);
  EXPECT_NE(longListing.find(" Lumenweaver.app/Résumé 日本.txt\n"), std::string::npos)
      << longListing;
}

}  // namespace
}  // namespace lw
