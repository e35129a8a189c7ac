#pragma once
// Starting other programs: the one way the program runs a tool and the detached start
// of the relaunched application. No shell is ever involved and no search path is
// consulted: the program at `path` gets exactly `arguments` (argv[1...]; argv[0] is
// `path`) and exactly `environment`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw {

// The file-creation mask (umask) a started program begins with; none: this process's.
using FileCreationMask = std::optional<std::uint32_t>;

struct ProcessOutcome {
  enum class Ending { exited, killedBySignal };
  Ending ending = Ending::exited;
  int exitStatus = 0;   // when exited
  int signalNumber = 0;  // when killedBySignal
  std::string output;   // standard output, at most outputLimit bytes kept
  bool outputExceededLimit = false;
  bool succeeded() const { return ending == Ending::exited && exitStatus == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end: standard input and standard error on /dev/null,
  // standard output on a pipe read to end of file before the process is waited for.
  // Output beyond outputLimit bytes sets outputExceededLimit (the child is then
  // stopped and reaped). No child outlives the call. Throws std::system_error when
  // the program cannot be started.
  virtual ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, std::size_t outputLimit,
                             FileCreationMask mask) = 0;
  // Starts the program detached (its own session, all three standard streams on
  // /dev/null) and does not wait for it. Throws std::system_error when it cannot start.
  virtual void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment,
                              FileCreationMask mask) = 0;
};

class ForwardingProcessRunner : public ProcessRunner {
 public:
  explicit ForwardingProcessRunner(ProcessRunner& target) : target_(target) {}
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, std::size_t outputLimit,
                     FileCreationMask mask) override {
    return target_.run(path, arguments, environment, outputLimit, mask);
  }
  void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, FileCreationMask mask) override {
    target_.launchDetached(path, arguments, environment, mask);
  }

 protected:
  ProcessRunner& target_;
};

// fork and execve with the descriptors above; every other descriptor is closed.
class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, std::size_t outputLimit,
                     FileCreationMask mask) override;
  void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, FileCreationMask mask) override;
};

}  // namespace lw
