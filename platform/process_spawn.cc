#include "platform/process_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptors.h"

namespace lw::posix {

namespace {

void check(int result) {
  // posix_spawn* functions return the error number instead of setting errno.
  if (result != 0) throwError(result);
}

std::vector<char*> pointerArray(const std::string* first,
                                const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 2);
  if (first) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

CommandLine::CommandLine(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
    : path_(path.c_str()),
      argv_(pointerArray(&path, arguments)),
      envp_(pointerArray(nullptr, environment)) {}

SpawnSetup::SpawnSetup(short extraFlags) {
  check(posix_spawn_file_actions_init(&actions_));
  if (int error = posix_spawnattr_init(&attributes_); error != 0) {
    posix_spawn_file_actions_destroy(&actions_);
    throwError(error);
  }
  try {
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    check(posix_spawnattr_setsigmask(&attributes_, &noSignals));
    check(posix_spawnattr_setsigdefault(&attributes_, &allSignals));
    if (extraFlags & POSIX_SPAWN_SETPGROUP) check(posix_spawnattr_setpgroup(&attributes_, 0));
    check(posix_spawnattr_setflags(
        &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                         extraFlags)));
  } catch (...) {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
    throw;
  }
}

SpawnSetup::~SpawnSetup() {
  posix_spawnattr_destroy(&attributes_);
  posix_spawn_file_actions_destroy(&actions_);
}

void SpawnSetup::openNullDevice(int target, int openFlags) {
  check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", openFlags, 0));
}

void SpawnSetup::duplicate(int source, int target) {
  check(posix_spawn_file_actions_adddup2(&actions_, source, target));
}

void SpawnSetup::closeTheRest() {
  check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
}

pid_t SpawnSetup::spawn(const std::string& path, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) const {
  const CommandLine command(path, arguments, environment);
  pid_t pid = -1;
  check(spawnPrepared(command, &pid));
  return pid;
}

int SpawnSetup::spawnPrepared(const CommandLine& command, pid_t* processIdentifier) const noexcept {
  return ::posix_spawn(processIdentifier, command.path(), &actions_, &attributes_,
                       command.argv(), command.envp());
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
