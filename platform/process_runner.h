#pragma once
// Starting other programs: the one way the program runs a tool and the detached start
// of the relaunched application. No shell is ever involved and no search path is
// consulted: the program at `path` gets exactly `arguments` (argv[1...]; argv[0] is
// `path`) and exactly `environment`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lw {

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
  // the program cannot be started. The program gets this process's file-creation mask.
  virtual ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             std::size_t outputLimit) = 0;
  // Starts the program detached (its own session, all three standard streams on
  // /dev/null) and does not wait for it. Throws std::system_error when it cannot start.
  // The program gets this process's file-creation mask.
  virtual void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment) = 0;

  // The same, with the program's file-creation mask (umask) set to `mask`, in the
  // started program only. Runners that start nothing real (fakes and recorders) may
  // keep these defaults, which pass the mask over.
  virtual ProcessOutcome runWithFileCreationMask(const std::string& path,
                                                 const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& environment,
                                                 std::size_t outputLimit, std::uint32_t mask) {
    static_cast<void>(mask);
    return run(path, arguments, environment, outputLimit);
  }
  virtual void launchDetachedWithFileCreationMask(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  std::uint32_t mask) {
    static_cast<void>(mask);
    launchDetached(path, arguments, environment);
  }
};

class ForwardingProcessRunner : public ProcessRunner {
 public:
  explicit ForwardingProcessRunner(ProcessRunner& target) : target_(target) {}
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     std::size_t outputLimit) override {
    return target_.run(path, arguments, environment, outputLimit);
  }
  void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) override {
    target_.launchDetached(path, arguments, environment);
  }
  ProcessOutcome runWithFileCreationMask(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment,
                                         std::size_t outputLimit, std::uint32_t mask) override {
    return target_.runWithFileCreationMask(path, arguments, environment, outputLimit, mask);
  }
  void launchDetachedWithFileCreationMask(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment,
                                          std::uint32_t mask) override {
    target_.launchDetachedWithFileCreationMask(path, arguments, environment, mask);
  }

 protected:
  ProcessRunner& target_;
};

}  // namespace lw
