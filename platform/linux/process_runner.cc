#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/linux/descriptors.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/process_spawn.h"
#include "platform/process_runner.h"

namespace lw {

namespace {

using posix::ChildProcess;
using posix::SpawnSetup;
using posix::UniqueDescriptor;

// A descriptor above the three standard ones, so that the child's descriptor actions
// (which set up 0, 1 and 2) can never close or overwrite it before it is duplicated.
UniqueDescriptor aboveStandardStreams(int descriptor) {
  UniqueDescriptor owned(descriptor);
  if (descriptor > STDERR_FILENO) return owned;
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) posix::throwLastError();
  return UniqueDescriptor(moved);
}

struct Pipe {
  UniqueDescriptor readEnd;
  UniqueDescriptor writeEnd;
};

Pipe makeOutputPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) posix::throwLastError();
  Pipe pipe{aboveStandardStreams(ends[0]), aboveStandardStreams(ends[1])};
  // Only our end is non-blocking; the child's stdout stays an ordinary blocking pipe.
  if (::fcntl(pipe.readEnd.get(), F_SETFL, O_NONBLOCK) != 0) posix::throwLastError();
  return pipe;
}

ProcessOutcome outcomeOf(int status) {
  ProcessOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.ending = ProcessOutcome::Ending::exited;
    outcome.exitStatus = WEXITSTATUS(status);
  } else {
    outcome.ending = ProcessOutcome::Ending::killedBySignal;
    outcome.signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

// Collects the child's standard output and knows when to stop.
class OutputCollector {
 public:
  OutputCollector(int descriptor, std::size_t limit) : descriptor_(descriptor), limit_(limit) {}

  enum class Progress { more, endOfFile, overLimit };

  // Reads what is available now, without blocking.
  Progress readAvailable() {
    std::array<char, 65536> buffer;
    while (true) {
      const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
      if (count == 0) return Progress::endOfFile;
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Progress::more;
        posix::throwLastError();
      }
      const std::size_t room = limit_ - output_.size();
      if (static_cast<std::size_t>(count) > room) {
        output_.append(buffer.data(), room);
        return Progress::overLimit;
      }
      output_.append(buffer.data(), static_cast<std::size_t>(count));
    }
  }

  std::string take() { return std::move(output_); }

 private:
  int descriptor_;
  std::size_t limit_;
  std::string output_;
};

// Waits until the pipe or the child's process descriptor has news. Without a process
// descriptor (a kernel or sandbox without pidfd_open) the child is checked every 50 ms.
void awaitActivity(int pipeDescriptor, int processDescriptor) {
  std::array<pollfd, 2> watched{pollfd{pipeDescriptor, POLLIN, 0},
                                pollfd{processDescriptor, POLLIN, 0}};
  const nfds_t count = processDescriptor >= 0 ? 2 : 1;
  const int timeout = processDescriptor >= 0 ? -1 : 50;
  while (::poll(watched.data(), count, timeout) < 0)
    if (errno != EINTR) posix::throwLastError();
}

ProcessOutcome runToItsEnd(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, std::size_t outputLimit,
                           std::optional<std::uint32_t> mask) {
  Pipe output = makeOutputPipe();
  // Its own process group, so that stopping the tool also stops whatever it started.
  SpawnSetup setup(posix::ChildGrouping::ownProcessGroup);
  setup.setFileCreationMask(mask);
  setup.duplicate(output.writeEnd.get(), STDOUT_FILENO);
  setup.openNullDevice(STDIN_FILENO, O_RDONLY);
  setup.openNullDevice(STDERR_FILENO, O_WRONLY);
  setup.closeTheRest();
  ChildProcess child(setup.spawn(path, arguments, environment));
  output.writeEnd.close();
  // (glibc 2.36 declares pidfd_open without C linkage in C++, so the system call is used.)
  UniqueDescriptor processDescriptor(
      static_cast<int>(::syscall(SYS_pidfd_open, child.processIdentifier(), 0)));

  OutputCollector collector(output.readEnd.get(), outputLimit);
  OutputCollector::Progress progress = OutputCollector::Progress::more;
  while (true) {
    // Checked before draining: once the child has ended, all it wrote is in the pipe.
    const bool ended = child.hasEnded();
    progress = collector.readAvailable();
    if (progress != OutputCollector::Progress::more) break;
    // Something the child started still holds the pipe open: the child's own output is
    // complete, and what is left in its group is stopped below.
    if (ended) break;
    awaitActivity(output.readEnd.get(), processDescriptor.get());
  }
  output.readEnd.close();

  // At the end of the output the tool may still be running: let it finish, then stop
  // anything it left behind in its group. Over the limit it is stopped at once.
  if (progress != OutputCollector::Progress::overLimit) child.waitUntilEnded();
  ProcessOutcome outcome = outcomeOf(child.reap());
  outcome.output = collector.take();
  outcome.outputExceededLimit = progress == OutputCollector::Progress::overLimit;
  return outcome;
}

void startDetached(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, std::optional<std::uint32_t> mask) {
  SpawnSetup setup(posix::ChildGrouping::ownSession);
  setup.openNullDevice(STDIN_FILENO, O_RDONLY);
  setup.openNullDevice(STDOUT_FILENO, O_WRONLY);
  setup.openNullDevice(STDERR_FILENO, O_WRONLY);
  setup.closeTheRest();
  setup.setFileCreationMask(mask);
  setup.spawnOrphan(path, arguments, environment);
}

}  // namespace

ProcessOutcome PosixProcessRunner::run(const std::string& path,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       std::size_t outputLimit) {
  return runToItsEnd(path, arguments, environment, outputLimit, std::nullopt);
}

ProcessOutcome PosixProcessRunner::runWithFileCreationMask(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, std::size_t outputLimit, std::uint32_t mask) {
  return runToItsEnd(path, arguments, environment, outputLimit, mask);
}

void PosixProcessRunner::launchDetached(const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment) {
  startDetached(path, arguments, environment, std::nullopt);
}

void PosixProcessRunner::launchDetachedWithFileCreationMask(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, std::uint32_t mask) {
  startDetached(path, arguments, environment, mask);
}

}  // namespace lw
