// Starting the application again: the launcher of the installation, detached, with
// the environment the program was started with; a launcher that fails is ignored.

#include "app/application_relaunch.h"

#include <gtest/gtest.h>

#include <system_error>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/fake_system_services.h"
#include "support/test_platform.h"

namespace lw::test {
namespace {

struct Launch {
  std::string path;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::uint32_t mask;
};

class RecordingLauncher final : public ForwardingProcessRunner {
 public:
  explicit RecordingLauncher(ProcessRunner& target) : ForwardingProcessRunner(target) {}
  void launchDetachedWithFileCreationMask(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment,
                                          std::uint32_t mask) override {
    launches.push_back({path, arguments, environment, mask});
    if (fails) throw std::system_error(ENOENT, std::generic_category());
  }
  std::vector<Launch> launches;
  bool fails = false;
};

TEST(RelaunchApplication, StartsTheLauncherOnceDetachedWithTheStartupEnvironmentAndMask) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "launcher cannot start" : "launcher starts");
    PosixFileSystem fileSystem;
    FakeSystemServices system;
    system.environment = {"HOME=/home/user", "LANG=de_DE.UTF-8"};
    system.fileCreationMask = 027;
    TestPlatform parts{fileSystem, system};
    RecordingLauncher launcher(parts.processes);
    Platform platform{fileSystem, system, launcher, parts.codeSigning, parts.tools};
    launcher.fails = fails;

    relaunchApplication(platform, "/Applications/Lumenweaver.app");

    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].path, parts.tools.layout().libexecTool("open"));
    EXPECT_EQ(launcher.launches[0].arguments,
              (std::vector<std::string>{"-a", "/Applications/Lumenweaver.app"}));
    EXPECT_EQ(launcher.launches[0].environment, system.environment);
    EXPECT_EQ(launcher.launches[0].mask, 027u);
  }
}

}  // namespace
}  // namespace lw::test
