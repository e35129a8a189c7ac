// PosixProcessRunner against small tools written by each test (shell scripts in a
// private directory) and a few system programs whose output pins what the child saw.

#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/process_runner.h"
#include "platform/linux/system_services.h"
#include "platform/system_services.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::TempDirectory;
using Ending = ProcessOutcome::Ending;

// A tool: a /bin/sh script with the given body, executable.
std::string writeTool(const TempDirectory& directory, const std::string& name,
                      const std::string& body) {
  const std::string path = directory / name;
  test::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

// The fields of a /proc/PID/stat line, numbered as in proc(5) less one: [0] pid,
// [2] state, [3] ppid, [4] pgrp, [5] session. The command name (field 2) may hold
// spaces, so fields are counted from its closing parenthesis.
std::vector<std::string> statFields(const std::string& line) {
  std::vector<std::string> fields{line.substr(0, line.find(' ')), "(comm)"};
  const std::string rest = line.substr(line.rfind(')') + 2);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find(' ', start);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Empty when the process no longer exists.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  return statFields(line);
}

// Gone or a zombie waiting for whoever adopted it; polls for a while, since SIGKILL
// takes effect asynchronously.
bool processIsGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto fields = statFields(pid);
    if (fields.empty() || fields[2] == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Waits (at most a minute) for a file that a detached program writes.
bool appears(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (test::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t readPid(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

TEST(ProcessRunner, OutputLimitIsExactAndStopsAToolThatWritesForever) {
  TempDirectory directory;
  PosixProcessRunner runner;
  struct Case {
    std::size_t bytes;  // written by head -c
    std::size_t limit;
    bool exceeded;
  } cases[] = {{0, 0, false},          {0, 10, false},        {1, 0, true},
               {10, 10, false},        {11, 10, true},        {65536, 65536, false},
               {65537, 65536, true},   {1 << 20, 1 << 20, false},
               {(1 << 20) + 1, 1 << 20, true}, {1 << 20, SIZE_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, limit " << c.limit);
    ProcessOutcome outcome =
        runner.run("/usr/bin/head", {"-c", std::to_string(c.bytes), "/dev/zero"}, {}, c.limit);
    EXPECT_EQ(outcome.outputExceededLimit, c.exceeded);
    if (c.exceeded) {
      EXPECT_EQ(outcome.output, std::string(c.limit, '\0'));
    } else {
      EXPECT_TRUE(outcome.succeeded());
      EXPECT_EQ(outcome.output, std::string(c.bytes, '\0'));  // more than a pipe buffer too
    }
  }

  // A tool that never stops writing is killed once it passes the limit.
  ProcessOutcome endless = runner.run("/usr/bin/yes", {}, {}, 100000);
  EXPECT_TRUE(endless.outputExceededLimit);
  EXPECT_EQ(endless.ending, Ending::killedBySignal);
  EXPECT_EQ(endless.output.size(), 100000u);
}

TEST(ProcessRunner, ReportsHowTheToolEnded) {
  TempDirectory directory;
  PosixProcessRunner runner;
  struct Case {
    const char* body;
    Ending ending;
    int exitStatus;
    int signalNumber;
    const char* output;
  } cases[] = {
      {"exit 0", Ending::exited, 0, 0, ""},
      {"printf partial; exit 3", Ending::exited, 3, 0, "partial"},
      {"printf before; kill -TERM $$", Ending::killedBySignal, 0, SIGTERM, "before"},
      {"kill -KILL $$", Ending::killedBySignal, 0, SIGKILL, ""},
      // Closing standard output early is not the end of the tool: it is waited for.
      {"exec >&-; /bin/sleep 0.3; exit 4", Ending::exited, 4, 0, ""},
      // Diagnostics on standard error are discarded, never mixed into the output.
      {"echo noise >&2; printf ok", Ending::exited, 0, 0, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProcessOutcome outcome = runner.run(writeTool(directory, "tool", c.body), {}, {}, 1000);
    EXPECT_EQ(outcome.ending, c.ending);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(outcome.signalNumber, c.signalNumber);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_FALSE(outcome.outputExceededLimit);
  }
}

TEST(ProcessRunner, ArgumentsAndEnvironmentReachTheToolExactly) {
  PosixProcessRunner runner;
  // argv[0] is the path itself; nothing is interpreted by a shell.
  EXPECT_EQ(runner.run("/bin/cat", {"/proc/self/cmdline"}, {}, 1000).output,
            std::string("/bin/cat\0/proc/self/cmdline\0", 28));
  EXPECT_EQ(runner.run("/usr/bin/printf", {"%s|", "a b", "$(id)", "*", "", "; x"}, {}, 1000)
                .output,
            "a b|$(id)|*||; x|");
  EXPECT_EQ(runner.run("/usr/bin/env", {}, {"B=two words", "A=1", "LC_ALL=C.UTF-8"}, 1000).output,
            "B=two words\nA=1\nLC_ALL=C.UTF-8\n");
  EXPECT_EQ(runner.run("/usr/bin/env", {}, {}, 1000).output, "");
}

TEST(ProcessRunner, ToolSeesOnlyNullInputNullErrorsAndThePipe) {
  PosixProcessRunner runner;
  // Reading standard input ends at once instead of waiting on ours.
  ProcessOutcome cat = runner.run("/bin/cat", {}, {}, 1000);
  EXPECT_TRUE(cat.succeeded());
  EXPECT_EQ(cat.output, "");

  std::string links = runner.run("/usr/bin/readlink",
                                 {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}, {},
                                 1000)
                          .output;
  EXPECT_TRUE(links.starts_with("/dev/null\npipe:[")) << links;
  EXPECT_TRUE(links.ends_with("]\n/dev/null\n")) << links;

  // No other descriptor reaches the tool, not even one left without close-on-exec:
  // ls sees 0, 1, 2 and its own (3).
  const int leaky = ::dup(STDERR_FILENO);
  ASSERT_GT(leaky, 2);
  EXPECT_EQ(runner.run("/bin/ls", {"/proc/self/fd"}, {}, 1000).output, "0\n1\n2\n3\n");
  ::close(leaky);
}

// Ignores SIGPIPE and blocks SIGUSR1 in this thread, and sets a umask, for the life
// of the object: a started program must see none of it unless asked.
class InheritableState {
 public:
  InheritableState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGPIPE, &ignore, &previousAction_), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask_), 0);
    previousUmask_ = ::umask(077);
  }
  ~InheritableState() {
    ::umask(previousUmask_);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    ::sigaction(SIGPIPE, &previousAction_, nullptr);
  }

 private:
  struct sigaction previousAction_ {};
  sigset_t previousMask_;
  mode_t previousUmask_;
};

// "Umask:\t0022\nSigBlk:\t...\nSigIgn:\t...\n" as grep prints them from /proc/self/status.
struct ProcessState {
  std::string umask;
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
};

ProcessState processStateOf(const std::string& statusLines) {
  ProcessState state;
  std::istringstream lines(statusLines);
  std::string name;
  std::string value;
  while (lines >> name >> value) {
    if (name == "Umask:") state.umask = value;
    if (name == "SigBlk:") state.blocked = std::stoull(value, nullptr, 16);
    if (name == "SigIgn:") state.ignored = std::stoull(value, nullptr, 16);
  }
  return state;
}

const std::vector<std::string> stateQuery{"-E", "^(Umask|SigBlk|SigIgn)", "/proc/self/status"};

TEST(ProcessRunner, ToolStartsWithDefaultSignalsInItsOwnProcessGroup) {
  PosixProcessRunner runner;
  std::string ours;
  std::string given;
  std::string stat;
  {
    InheritableState state;
    ours = runner.run("/bin/grep", stateQuery, {}, 1000).output;
    given = runner.runWithFileCreationMask("/bin/grep", stateQuery, {}, 1000, 022).output;
    EXPECT_EQ(currentFileCreationMask(), 077u);  // ours stays as it was
    stat = runner.run("/bin/cat", {"/proc/self/stat"}, {}, 1000).output;
  }
  // Every signal, glibc's internal 32 and 33 too, which its posix_spawn leaves ignored.
  for (const std::string& lines : {ours, given}) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(processStateOf(lines).blocked, 0u);
    EXPECT_EQ(processStateOf(lines).ignored, 0u);
  }
  EXPECT_EQ(processStateOf(ours).umask, "0077");   // ours, unless told otherwise
  EXPECT_EQ(processStateOf(given).umask, "0022");  // only in the child
  std::vector<std::string> fields = statFields(stat);
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[4], fields[0]);  // leads its own process group
  EXPECT_EQ(fields[5], std::to_string(::getsid(0)));  // but stays in our session
}

TEST(ProcessRunner, DetachedProgramStartsWithDefaultSignalsAndTheMaskItIsGiven) {
  TempDirectory directory;
  PosixProcessRunner runner;
  const std::string record = directory / "record";
  const std::string tool = writeTool(directory, "app",
                                     "/bin/grep -E '^(Umask|SigBlk|SigIgn)' /proc/self/status > " +
                                         record + ".tmp\n/bin/mv " + record + ".tmp " + record);
  for (const bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "mask 027" : "no mask");
    ::unlink(record.c_str());
    {
      InheritableState state;
      if (masked) {
        runner.launchDetachedWithFileCreationMask(tool, {}, {}, 027);
      } else {
        runner.launchDetached(tool, {}, {});
      }
    }
    ASSERT_TRUE(appears(record));
    const ProcessState state = processStateOf(test::readFile(record));
    EXPECT_EQ(state.umask, masked ? "0027" : "0077");
    EXPECT_EQ(state.blocked, 0u);
    EXPECT_EQ(state.ignored, 0u);
  }
}

TEST(ProcessRunner, NothingTheToolStartedOutlivesTheCall) {
  TempDirectory directory;
  PosixProcessRunner runner;
  struct Case {
    const char* description;
    std::string body;
    std::size_t limit;
    const char* output;  // nullptr: over the limit
  } cases[] = {
      {"a background child holding standard output",
       "/bin/sleep 1000 & echo $! > " + directory / "pid" + "; printf done", 1000, "done"},
      {"a background child on /dev/null",
       "/bin/sleep 1000 >/dev/null & echo $! > " + directory / "pid" + "; printf done", 1000,
       "done"},
      // The writer records its own pid before it starts to write: the runner stops the
      // tool as soon as the limit is passed, which may come before the shell gets to it.
      {"a background writer that floods the pipe",
       "/bin/sh -c 'echo $$ > " + directory / "pid" + "; exec /usr/bin/yes' & wait", 4096,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ::unlink((directory / "pid").c_str());
    const auto start = std::chrono::steady_clock::now();
    ProcessOutcome outcome = runner.run(writeTool(directory, "tool", c.body), {}, {}, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    if (c.output) {
      EXPECT_TRUE(outcome.succeeded());
      EXPECT_EQ(outcome.output, c.output);
    } else {
      EXPECT_TRUE(outcome.outputExceededLimit);
    }
    const pid_t background = readPid(directory / "pid");
    ASSERT_GT(background, 0);
    EXPECT_TRUE(processIsGone(background));
  }
  // And no child of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRunner, AToolThatCannotStartRaisesTheSystemError) {
  TempDirectory directory;
  test::writeFile(directory / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  test::writeFile(directory / "not-a-program", "plain text\n", 0755);
  test::writeFile(directory / "missing-interpreter", "#!/nonexistent/sh\n", 0755);
  PosixProcessRunner runner;
  struct Case {
    std::string path;
    int error;
  } cases[] = {{directory / "missing", ENOENT},
               {directory / "not-executable", EACCES},
               {directory.path(), EACCES},
               {directory / "not-a-program", ENOEXEC},
               {directory / "missing-interpreter", ENOENT},
               // No search path: a bare name is not looked up in PATH.
               {"ls", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(test::systemErrorOf([&] { runner.run(c.path, {}, {"PATH=/bin"}, 10); }), c.error);
    EXPECT_EQ(test::systemErrorOf([&] { runner.launchDetached(c.path, {}, {"PATH=/bin"}); }),
              c.error);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessRunner, DetachedProgramRunsInItsOwnSessionAndIsNotOurs) {
  TempDirectory directory;
  PosixProcessRunner runner;
  // The program records what it sees, then stays running.
  const std::string report = directory / "report";
  const std::string tool = writeTool(
      directory, "app",
      "streams=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "{ /bin/cat /proc/$$/environ; echo; echo \"$streams\"; echo \"$1|$2\"; } > " +
          report + ".tmp\n"
      "/bin/mv " + report + ".tmp " + report + "\necho $$ > " + directory / "pid" +
      "\nexec /bin/sleep 1000");

  const auto start = std::chrono::steady_clock::now();
  runner.launchDetached(tool, {"-a", "two words"}, {"HOME=/home/x", "LANG=C"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  const pid_t pid = readPid(directory / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::readFile(report), std::string("HOME=/home/x\0LANG=C\0\n", 21) +
                                        "/dev/null\n/dev/null\n/dev/null\n-a|two words\n");
  std::vector<std::string> fields = statFields(pid);
  ASSERT_GE(fields.size(), 6u);
  EXPECT_NE(fields[3], std::to_string(::getpid()));  // not our child
  EXPECT_EQ(fields[5], std::to_string(pid));         // leads its own session
  EXPECT_NE(fields[5], std::to_string(::getsid(0)));
  // The intermediate was reaped and the program is not ours to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace lw
