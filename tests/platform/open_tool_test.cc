// The launcher of the installation starts the bundle's main executable detached, with
// the environment it was given, and does not wait for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/bundle_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

std::string launcher() { return std::string(LW_BINARY_DIR) + "/libexec/lumenweaver/open"; }

// Waits (at most a minute) for a file that another process writes.
bool appears(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (test::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(OpenTool, StartsTheMainExecutableDetachedAndDoesNotWaitForIt) {
  test::TempDirectory directory;
  const std::string record = directory / "record";
  // The program waits for a file the test makes only after the launcher has ended, so
  // a launcher that waited for it would never end (and be stopped by the time limit).
  const std::string script =
      "#!/bin/sh\n"
      "while [ ! -e '" + directory / "go" + "' ]; do sleep 0.05; done\n"
      "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
      "{ echo \"pid=$$\"; echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\";\n"
      "  echo \"streams=$streams\"; echo \"args=$#\"; env | sort; } > '" + record + ".tmp'\n"
      "mv '" + record + ".tmp' '" + record + "'\n";
  test::BundleContents contents;
  contents.infoPlist.set("CFBundleExecutable", test::plistString("Launch Me"));
  contents.executableName = "Launch Me";
  contents.executable = script;
  const std::string bundle = test::writeBundle(directory.path(), contents);

  const test::ProgramRun run = test::runProgram(
      launcher(), {"-a", bundle}, {"PATH=/usr/bin:/bin", "LW_MARK=given to the application"}, 20);
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "");
  test::writeFile(directory / "go", "");
  ASSERT_TRUE(appears(record));

  const std::string recorded = test::readFile(record);
  const std::string pid = recorded.substr(4, recorded.find('\n') - 4);
  EXPECT_NE(recorded.find("session=" + pid + "\n"), std::string::npos) << recorded;  // own session
  EXPECT_NE(recorded.find("streams=/dev/null /dev/null /dev/null\n"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("args=0\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("LW_MARK=given to the application\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("PATH=/usr/bin:/bin\n"), std::string::npos) << recorded;
}

// The launcher is started with a umask, an ignored and a blocked signal, as any
// caller may start it: the application gets the umask the launcher was given, every
// signal at its default and none blocked.
TEST(OpenTool, TheApplicationKeepsTheGivenUmaskWithDefaultSignalsAndNoneBlocked) {
  test::TempDirectory directory;
  const std::string record = directory / "record";
  test::BundleContents contents;
  contents.executable = "#!/bin/sh\n/bin/grep -E '^(Umask|SigBlk|SigIgn)' /proc/self/status > '" +
                        record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n";
  const std::string bundle = test::writeBundle(directory.path(), contents);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // The shell sets the umask and ignores SIGUSR1, then becomes the launcher.
  const test::ProgramRun run = test::runProgram(
      "/bin/sh", {"-c", "umask 027; trap '' USR1; exec \"$0\" \"$@\"", launcher(), "-a", bundle},
      {}, 20);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(run.exitStatus, 0);
  ASSERT_TRUE(appears(record));
  EXPECT_EQ(test::readFile(record),
            "Umask:\t0027\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(OpenTool, WithoutCFBundleExecutableTheExecutableIsLumenweaver) {
  test::TempDirectory directory;
  test::BundleContents contents;
  contents.infoPlist.remove("CFBundleExecutable");
  contents.executable = "#!/bin/sh\ntouch '" + directory / "ran" + "'\n";
  const std::string bundle = test::writeBundle(directory.path(), contents);
  ASSERT_EQ(test::runProgram(launcher(), {"-a", bundle}).exitStatus, 0);
  EXPECT_TRUE(appears(directory / "ran"));
}

TEST(OpenTool, FailsWhenThereIsNoExecutableToStart) {
  struct Case {
    const char* name;
    std::function<void(test::BundleContents&)> vary;
    std::function<void(const std::string& bundle)> after = nullptr;
  } cases[] = {
      {"named executable missing",
       [](auto& c) { c.infoPlist.set("CFBundleExecutable", test::plistString("Other")); }},
      {"a name leading out of the bundle",
       [](auto& c) { c.infoPlist.set("CFBundleExecutable", test::plistString("../Info.plist")); }},
      {"an empty name", [](auto& c) { c.infoPlist.set("CFBundleExecutable", test::plistString("")); }},
      {"a macOS executable, which cannot run here", [](auto&) {}},
      {"not executable", [](auto& c) { c.executable = "#!/bin/sh\n"; },
       [](const std::string& b) { ::chmod((b + "/Contents/MacOS/Lumenweaver").c_str(), 0644); }},
      {"a link to a script", [](auto&) {},
       [](const std::string& b) {
         std::filesystem::remove(b + "/Contents/MacOS/Lumenweaver");
         std::filesystem::create_symlink("/bin/true", b + "/Contents/MacOS/Lumenweaver");
       }},
      {"no Info.plist", [](auto& c) { c.executable = "#!/bin/sh\n"; },
       [](const std::string& b) { std::filesystem::remove(b + "/Contents/Info.plist"); }},
      {"Info.plist is not a property list", [](auto& c) { c.executable = "#!/bin/sh\n"; },
       [](const std::string& b) { test::writeFile(b + "/Contents/Info.plist", "{}", 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDirectory directory;
    test::BundleContents contents;
    c.vary(contents);
    const std::string bundle = test::writeBundle(directory.path(), contents);
    if (c.after) c.after(bundle);
    const test::ProgramRun run = test::runProgram(launcher(), {"-a", bundle}, {}, 20);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "");
  }
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-a"}, {"/x.app"}, {"-n", "/x.app"},
                                             {"-a", "/x.app", "/y.app"}})
    EXPECT_EQ(test::runProgram(launcher(), arguments).exitStatus, 1);
}

}  // namespace
}  // namespace lw
