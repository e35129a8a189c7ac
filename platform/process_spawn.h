#pragma once
// Building blocks of PosixProcessRunner: starting a program with posix_spawn and
// owning the started child until it is reaped. Internal to platform/.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace lw::posix {

// argv (the path, then the arguments) and envp as posix_spawn takes them: pointers
// into the given strings, which must outlive this object.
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

// The attributes and descriptor actions of one posix_spawn call. Every start resets
// the signal mask and every signal disposition to the defaults, so a tool never
// inherits an ignored SIGPIPE or a blocked signal of ours, and closes every descriptor
// above the three standard ones in the child, including any that whoever started this
// program left open without close-on-exec.
class SpawnSetup {
 public:
  // extraFlags: POSIX_SPAWN_SETPGROUP (own process group) or POSIX_SPAWN_SETSID.
  explicit SpawnSetup(short extraFlags);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Opens /dev/null as descriptor `target` in the child with `openFlags`.
  void openNullDevice(int target, int openFlags);
  // Makes `source` descriptor `target` in the child (without close-on-exec there).
  void duplicate(int source, int target);
  // Last action, once 0, 1 and 2 are set up: closes every descriptor from 3 on.
  void closeTheRest();

  // posix_spawn (never posix_spawnp): argv[0] is path, then arguments; envp is exactly
  // environment. Throws std::system_error with posix_spawn's error (which includes a
  // failed exec: ENOENT, EACCES, ENOEXEC).
  pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) const;
  // The same for a prepared command line, returning posix_spawn's error number (0 on
  // success). Allocates nothing, so it may run in a child of fork().
  int spawnPrepared(const CommandLine& command, pid_t* processIdentifier) const noexcept;

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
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
