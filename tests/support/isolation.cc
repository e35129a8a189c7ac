#include "support/isolation.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace lw::test {

namespace {

[[noreturn]] void failure(const std::string& what) {
  throw std::runtime_error("isolation: " + what + ": " + std::strerror(errno));
}

void writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) failure(std::string("open ") + path);
  const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) failure(std::string("write ") + path);
}

}  // namespace

void enterPrivateMountNamespace() {
  static std::mutex lock;
  static bool entered = false;
  std::lock_guard<std::mutex> guard(lock);
  if (entered) return;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) failure("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) failure("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Without this, mounts below would propagate back into the shared namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failure("make / private");
  entered = true;
}

ChildOutcome runAsUnprivilegedUser(const std::function<void()>& body) {
  return runInChild([&] {
    if (::geteuid() == 0) {
      const gid_t group = unprivilegedUserId;
      if (::setgroups(1, &group) != 0 || ::setgid(unprivilegedUserId) != 0 ||
          ::setuid(unprivilegedUserId) != 0 || ::setuid(0) == 0)
        failure("dropping to the unprivileged user");
    }
    body();
  });
}

void giveToUnprivilegedUser(const std::string& path) {
  auto give = [](const std::filesystem::path& item) {
    if (::lchown(item.c_str(), unprivilegedUserId, unprivilegedUserId) != 0)
      failure("lchown " + item.string());
  };
  if (::geteuid() != 0) return;  // everything is ours already, and ours is unprivileged
  give(path);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

void mountPrivateTmpfs(const std::string& directory, std::size_t bytes) {
  enterPrivateMountNamespace();
  const std::string options = "mode=0700,size=" + std::to_string(bytes);
  if (::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    failure("mount tmpfs on " + directory);
}

void unmountPrivateTmpfs(const std::string& directory) {
  if (::umount2(directory.c_str(), MNT_DETACH) != 0) failure("unmount " + directory);
}

PrivateTemporaryRoot::PrivateTemporaryRoot(std::size_t bytes) {
  enterPrivateMountNamespace();  // the descriptor must name a mount of this namespace
  const int original = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (original < 0) throw std::runtime_error("open /tmp");
  mountPrivateTmpfs("/tmp", bytes);
  for (const std::string& tree : {std::string(LW_BINARY_DIR), std::string(LW_SOURCE_DIR)}) {
    if (!tree.starts_with("/tmp/")) continue;
    std::filesystem::create_directories(tree);
    const std::string source = "/proc/self/fd/" + std::to_string(original) + "/" + tree.substr(5);
    if (::mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ::close(original);
      throw std::runtime_error("bind " + tree);
    }
  }
  ::close(original);
}

PrivateTemporaryRoot::~PrivateTemporaryRoot() { unmountPrivateTmpfs("/tmp"); }

}  // namespace lw::test
