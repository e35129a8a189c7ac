#include "support/program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace lw::test {

std::string builtProgramPath(const std::string& name) {
  return std::string(LW_BINARY_DIR) + "/bin/" + name;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

StartedProgram::StartedProgram(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment,
                               const std::vector<ResourceLimit>& limits,
                               std::optional<unsigned> userId) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const ResourceLimit& limit : limits) {
      const rlimit value{limit.value, limit.value};
      if (::setrlimit(limit.resource, &value) != 0) ::_exit(126);
    }
    if (userId && (::setgroups(0, nullptr) != 0 || ::setgid(*userId) != 0 || ::setuid(*userId) != 0))
      ::_exit(126);
    ::execve(program.c_str(), argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  output_ = out[0];
  error_ = err[0];
}

StartedProgram::~StartedProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  finish();
}

ProgramRun StartedProgram::finish(int timeoutSeconds) {
  ProgramRun run;
  if (pid_ <= 0) return run;
  pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
  std::string* sinks[2] = {&run.standardOutput, &run.standardError};
  int open = 2;
  const double deadline = now() + timeoutSeconds;
  while (open > 0) {
    int remaining = static_cast<int>((deadline - now()) * 1000);
    if (remaining <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    int ready = ::poll(fds, 2, remaining);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, int timeoutSeconds) {
  return StartedProgram(program, arguments, environment).finish(timeoutSeconds);
}

ProgramRun runProgramAsUser(unsigned userId, const std::string& program,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, int timeoutSeconds) {
  return StartedProgram(program, arguments, environment, {}, userId).finish(timeoutSeconds);
}

ProgramRun runUpdater(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  return runProgram(builtProgramPath(), arguments, environment);
}

std::string failedLine(const std::string& sentence) {
  return "{\"message\":\"" + sentence + "\",\"outcome\":\"failed\"}\n";
}

}  // namespace lw::test
