#pragma once
// Runs the built LumenweaverUpdater (or another built tool) as a child process and
// captures everything it does that a caller can see.

#include <optional>
#include <string>
#include <vector>

namespace lw::test {

struct ProgramRun {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // -1 when it did not exit normally
};

std::string builtProgramPath(const std::string& name = "LumenweaverUpdater");

// Runs program with arguments (argv[0] is the program path), an empty environment
// unless one is given, standard input on /dev/null, and a time limit in seconds.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {}, int timeoutSeconds = 120);

// The same, run as another user (uid and gid, no supplementary groups); needs root.
ProgramRun runProgramAsUser(unsigned userId, const std::string& program,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {},
                            int timeoutSeconds = 120);

// A resource limit (setrlimit) the child is started with, soft and hard.
struct ResourceLimit {
  int resource;
  unsigned long value;
};

// A child started without waiting for it, so a test can signal it mid-run.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {},
                 const std::vector<ResourceLimit>& limits = {},
                 std::optional<unsigned> userId = std::nullopt);
  ~StartedProgram();  // kills and reaps a child that was not finished
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  int pid() const { return pid_; }
  // Reads its output to the end and waits for it; SIGKILL after timeoutSeconds.
  ProgramRun finish(int timeoutSeconds = 120);
  // How the child ended, once finished: the signal that killed it, or 0.
  int terminatingSignal() const { return signal_; }

 private:
  int pid_ = -1;
  int output_ = -1;
  int error_ = -1;
  int signal_ = 0;
};

// The updater itself.
ProgramRun runUpdater(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

// The exact failed response for a sentence, with its line feed.
std::string failedLine(const std::string& sentence);
inline const char* invalidConfigurationLine =
    "{\"message\":\"The updater was invoked with an invalid configuration.\",\"outcome\":\"failed\"}\n";

}  // namespace lw::test
