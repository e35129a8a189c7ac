#include "platform/linux/tree_write_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"

namespace lw::posix {
namespace {

constexpr auto tick = std::chrono::milliseconds(100);

// How far each file's write-back has been started, by inode, across the walks (an entry
// per file of the tree: a few dozen bytes each).
class WriteBackWalks {
 public:
  void walk(int directory) noexcept {
    try {
      walkDirectory(directory);
    } catch (...) {
      // Nothing depends on it: the next walk, or the flush, picks up what was missed.
    }
  }

 private:
  void walkDirectory(int directory) {
    for (const DirectoryEntry& entry : directoryEntries(directory)) {
      if (entry.kind == FileKind::directory) {
        walkDirectory(openDirectoryAt(directory, entry.name).get());
      } else if (entry.kind == FileKind::regular) {
        startFile(directory, entry.name);
      }
    }
  }

  void startFile(int directory, const std::string& name) {
    struct stat listed {};
    if (::fstatat(directory, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(listed.st_mode))
      return;
    off_t& started = started_[{listed.st_dev, listed.st_ino}];
    if (listed.st_size <= started) return;
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueDescriptor file(::openat(directory, name.c_str(), flags));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino)
      return;
    if (::sync_file_range(file.get(), started, 0, SYNC_FILE_RANGE_WRITE) == 0)
      started = opened.st_size;
  }

  std::map<std::pair<dev_t, ino_t>, off_t> started_;
};

}  // namespace

void writeBackWhile(int directoryDescriptor, const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread walker;
  try {
    walker = std::thread([&] {
      WriteBackWalks walks;
      std::unique_lock lock(mutex);
      while (!changed.wait_for(lock, tick, [&] { return done; })) {
        lock.unlock();
        walks.walk(directoryDescriptor);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    return work();
  }
  struct StopWalking {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& done;
    std::thread& walker;
    ~StopWalking() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      changed.notify_all();
      walker.join();
    }
  } stop{mutex, changed, done, walker};
  work();
}

}  // namespace lw::posix
