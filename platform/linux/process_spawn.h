#pragma once
// Building blocks of PosixProcessRunner: starting a program and owning the started
// child until it is reaped. Internal to platform/.
//
// Programs are started by fork and execve rather than posix_spawn: glibc's
// posix_spawn leaves its two internal signals (32 and 33) ignored in every child,
// whatever the attributes ask, and an ignored signal survives exec, so every program
// started that way would run with them ignored. It also has no way to give the child
// its own file-creation mask. Between fork and execve the child only makes system
// calls on what was prepared before the fork, so it allocates nothing and takes no
// lock, and may be forked from a process with other threads.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::posix {

// argv (the path, then the arguments) and envp as execve takes them: pointers into
// the given strings, which must outlive this object.
class CommandLine {
 public:
  CommandLine(const std::string& path, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment);
  const char* path() const { return path_; }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  const char* path_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

enum class ChildGrouping {
  ownProcessGroup,  // setpgid(0, 0): stopping the group stops whatever it started
  ownSession,       // setsid(): detached from our terminal, session and group
};

// How one program is started. Every start gives the program every signal at its
// default disposition and an empty signal mask, so a program never inherits an
// ignored SIGPIPE, a blocked signal or a handler of ours, and closes every descriptor
// above the three standard ones, including any that whoever started this program left
// open without close-on-exec.
class SpawnSetup {
 public:
  explicit SpawnSetup(ChildGrouping grouping) : grouping_(grouping) {}

  // Opens /dev/null as descriptor `target` in the child with `openFlags`.
  void openNullDevice(int target, int openFlags);
  // Makes `source` descriptor `target` in the child (without close-on-exec there).
  // `source` must be above the standard descriptors.
  void duplicate(int source, int target);
  // Once 0, 1 and 2 are set up: closes every descriptor from 3 on.
  void closeTheRest();
  // The file-creation mask the program starts with; without one it keeps ours.
  void setFileCreationMask(std::optional<std::uint32_t> mask) { mask_ = mask; }

  // Starts the program as a child of ours: argv[0] is path, then arguments; envp is
  // exactly environment; no search path. Returns once the program runs. Throws
  // std::system_error with the error of the failed step (a failed exec: ENOENT,
  // EACCES, ENOEXEC).
  pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) const;
  // The same, from a short-lived intermediate child that is reaped here, so that the
  // program is nobody's child of ours and leaves no zombie behind when it ends.
  void spawnOrphan(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) const;

 private:
  struct Action {
    int target;
    int source;  // -1: /dev/null opened with openFlags
    int openFlags;
  };
  // In the child: sets everything up and execs; on failure writes the errno to
  // errorPipe and exits. Makes system calls only.
  [[noreturn]] void becomeProgram(const CommandLine& command, int errorPipe) const noexcept;

  ChildGrouping grouping_;
  std::vector<Action> actions_;
  bool closeTheRest_ = false;
  std::optional<std::uint32_t> mask_;
};

// A started child that leads its own process group. Until reaped, its process id
// stays allocated (a zombie keeps it), so signalling the group can never reach an
// unrelated process. The destructor kills the group and reaps the child if that has
// not happened yet, so no child outlives its owner, also when an exception unwinds.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t processIdentifier) noexcept : pid_(processIdentifier) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t processIdentifier() const noexcept { return pid_; }
  // SIGKILL to every process still in the child's group (the child included).
  void killGroup() const noexcept;
  // Whether the child has ended, without reaping it (waitid WNOWAIT | WNOHANG).
  bool hasEnded() const;
  // Blocks until the child has ended, without reaping it.
  void waitUntilEnded() const;
  // Kills what is left of the group, then reaps the child; returns its wait status.
  int reap();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace lw::posix
