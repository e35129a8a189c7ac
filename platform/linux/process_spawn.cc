#include "platform/linux/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "platform/linux/descriptors.h"

namespace lw::posix {

namespace {

std::vector<char*> pointerArray(const std::string* first,
                                const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 2);
  if (first) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The kernel's own sigaction record and signal set (64 signals): glibc's sigaction
// refuses its internal signals, the system call does not.
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr int highestSignal = 64;

// In the child, signals still blocked: no handler of ours can run there.
void resetEverySignal() noexcept {
  for (int signal = 1; signal <= highestSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    const KernelSignalAction defaults{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, sizeof(std::uint64_t));
  }
}

void unblockEverySignal() noexcept {
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// close_range around the one descriptor that must stay; older kernels without it get
// a loop up to the descriptor limit.
void closeFromThreeExcept(int kept) noexcept {
  const auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0 || errno != ENOSYS) return;
    struct rlimit limit {};
    unsigned end = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur - 1 < end)
      end = static_cast<unsigned>(limit.rlim_cur - 1);
    for (unsigned descriptor = first; descriptor <= end; ++descriptor)
      ::close(static_cast<int>(descriptor));
  };
  closeRange(3, static_cast<unsigned>(kept) - 1);
  closeRange(static_cast<unsigned>(kept) + 1, UINT_MAX);
}

// Every signal blocked in this thread from construction until restore(): the child
// starts with them blocked and no handler of ours can run in it before exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    if (int error = ::pthread_sigmask(SIG_SETMASK, &all, &previous_); error != 0) throwError(error);
  }
  ~AllSignalsBlocked() { restore(); }
  void restore() noexcept {
    if (restored_) return;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    restored_ = true;
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
  bool restored_ = false;
};

// The child reports a failed step as its errno on this pipe; a successful exec
// closes the write end (close-on-exec), which the parent sees as end of file.
struct StartErrorPipe {
  UniqueDescriptor readEnd;
  UniqueDescriptor writeEnd;
};

StartErrorPipe makeStartErrorPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwLastError();
  StartErrorPipe pipe{UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
  // Above the standard descriptors, which the child's actions overwrite.
  if (pipe.writeEnd.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throwLastError();
    pipe.writeEnd = UniqueDescriptor(moved);
  }
  return pipe;
}

void reportStartError(int errorPipe, int error) noexcept {
  while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// 0 once the program runs, else the errno of the step that failed.
int readStartError(int errorPipe) {
  int error = 0;
  while (true) {
    const ssize_t count = ::read(errorPipe, &error, sizeof error);
    if (count >= 0) return count == sizeof error ? error : 0;
    if (errno != EINTR) throwLastError();
  }
}

[[noreturn]] void failStart(int errorPipe) noexcept {
  reportStartError(errorPipe, errno);
  ::_exit(127);
}

void reapQuietly(pid_t child) noexcept {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CommandLine::CommandLine(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
    : path_(path.c_str()),
      argv_(pointerArray(&path, arguments)),
      envp_(pointerArray(nullptr, environment)) {}

void SpawnSetup::openNullDevice(int target, int openFlags) {
  actions_.push_back(Action{target, -1, openFlags});
}

void SpawnSetup::duplicate(int source, int target) {
  if (source <= STDERR_FILENO) throwError(EINVAL);
  actions_.push_back(Action{target, source, 0});
}

void SpawnSetup::closeTheRest() { closeTheRest_ = true; }

void SpawnSetup::becomeProgram(const CommandLine& command, int errorPipe) const noexcept {
  const bool grouped =
      grouping_ == ChildGrouping::ownProcessGroup ? ::setpgid(0, 0) == 0 : ::setsid() >= 0;
  if (!grouped) failStart(errorPipe);
  resetEverySignal();
  for (const Action& action : actions_) {
    int source = action.source;
    if (source < 0) {
      source = ::open("/dev/null", action.openFlags);
      if (source < 0) failStart(errorPipe);
    }
    if (source != action.target) {
      if (::dup2(source, action.target) < 0) failStart(errorPipe);
      if (action.source < 0) ::close(source);
    }
  }
  if (closeTheRest_) closeFromThreeExcept(errorPipe);
  if (mask_) ::umask(static_cast<mode_t>(*mask_ & 0777));
  unblockEverySignal();
  ::execve(command.path(), command.argv(), command.envp());
  failStart(errorPipe);
}

pid_t SpawnSetup::spawn(const std::string& path, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) const {
  const CommandLine command(path, arguments, environment);
  StartErrorPipe pipe = makeStartErrorPipe();
  AllSignalsBlocked blocked;
  const pid_t child = ::fork();
  if (child < 0) throwLastError();
  if (child == 0) becomeProgram(command, pipe.writeEnd.get());
  blocked.restore();
  pipe.writeEnd.close();
  const int error = readStartError(pipe.readEnd.get());
  if (error != 0) {
    reapQuietly(child);
    throwError(error);
  }
  return child;
}

void SpawnSetup::spawnOrphan(const std::string& path, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) const {
  const CommandLine command(path, arguments, environment);
  StartErrorPipe pipe = makeStartErrorPipe();
  AllSignalsBlocked blocked;
  const pid_t intermediate = ::fork();
  if (intermediate < 0) throwLastError();
  if (intermediate == 0) {
    // _Fork, unlike fork, may be called in a child of a process with threads.
    const pid_t program = ::_Fork();
    if (program == 0) becomeProgram(command, pipe.writeEnd.get());
    if (program < 0) reportStartError(pipe.writeEnd.get(), errno);
    ::_exit(0);
  }
  blocked.restore();
  pipe.writeEnd.close();
  reapQuietly(intermediate);
  // End of file once the program runs or has failed to start and the intermediate is
  // gone: both write ends are closed then.
  const int error = readStartError(pipe.readEnd.get());
  if (error != 0) throwError(error);
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  try {
    reap();
  } catch (...) {
    // Nothing sensible is left to do; the kill has been sent.
  }
}

void ChildProcess::killGroup() const noexcept { ::kill(-pid_, SIGKILL); }

bool ChildProcess::hasEnded() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
    if (errno != EINTR) throwLastError();
  return info.si_pid != 0;
}

void ChildProcess::waitUntilEnded() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) throwLastError();
}

int ChildProcess::reap() {
  // The child is still unreaped here, so its id still names only its own group.
  killGroup();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) throwLastError();
  reaped_ = true;
  return status;
}

}  // namespace lw::posix
