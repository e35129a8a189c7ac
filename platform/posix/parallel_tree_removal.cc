#include "platform/posix/parallel_tree_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/descriptors.h"
#include "platform/linux/file_tree.h"

namespace lw::posix {
namespace {

// One directory of the tree. It stays open while any directory below it is still to
// be removed, because their rmdir goes through its descriptor; the last of them to
// finish removes it in turn.
struct Node {
  UniqueDescriptor descriptor;
  std::shared_ptr<Node> parent;  // null for the directory being emptied
  std::string name;              // in the parent
  int unfinished = 1;            // its own listing, plus each directory found in it
};

struct Job {
  std::shared_ptr<Node> parent;
  std::string name;
};

class TreeRemoval {
 public:
  explicit TreeRemoval(int directory) {
    auto root = std::make_shared<Node>();
    root->descriptor = UniqueDescriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!root->descriptor.valid()) throwLastError();
    makeRemovable(root->descriptor.get());
    process(root);
  }

  void run(unsigned threads) {
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { work(); });
    work();
    for (std::thread& worker : workers) worker.join();
    if (firstError_) std::rethrow_exception(firstError_);
  }

 private:
  void work() {
    std::unique_lock guard(lock_);
    while (true) {
      changed_.wait(guard, [this] { return !jobs_.empty() || unfinishedJobs_ == 0; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.back());
      jobs_.pop_back();
      guard.unlock();
      runJob(job);
      guard.lock();
      --unfinishedJobs_;
      changed_.notify_all();
    }
  }

  void runJob(const Job& job) {
    auto node = std::make_shared<Node>();
    node->parent = job.parent;
    node->name = job.name;
    try {
      node->descriptor =
          UniqueDescriptor(openDirectoryForRemoval(job.parent->descriptor.get(), job.name));
      if (!node->descriptor.valid()) {
        if (errno == ENOENT) return finish(job.parent);
        // Replaced by a file since the listing: it is unlinked like one.
        if (errno != ENOTDIR && errno != ELOOP) throwLastError();
        if (::unlinkat(job.parent->descriptor.get(), job.name.c_str(), 0) != 0 && errno != ENOENT)
          throwLastError();
        return finish(job.parent);
      }
      makeRemovable(node->descriptor.get());
    } catch (...) {
      note(std::current_exception());
      return finish(job.parent);
    }
    process(node);
  }

  // Unlinks the files of node and hands its directories out as jobs.
  void process(const std::shared_ptr<Node>& node) {
    try {
      for (const DirectoryEntry& entry : directoryEntries(node->descriptor.get())) {
        if (entry.kind == FileKind::directory) {
          std::lock_guard guard(lock_);
          ++node->unfinished;
          ++unfinishedJobs_;
          jobs_.push_back(Job{node, entry.name});
          changed_.notify_one();
        } else if (::unlinkat(node->descriptor.get(), entry.name.c_str(), 0) != 0 &&
                   errno != ENOENT) {
          // A directory that readdir could not type is removed as a job of its own.
          if (errno != EISDIR) throwLastError();
          std::lock_guard guard(lock_);
          ++node->unfinished;
          ++unfinishedJobs_;
          jobs_.push_back(Job{node, entry.name});
          changed_.notify_one();
        }
      }
    } catch (...) {
      note(std::current_exception());
    }
    finish(node);
  }

  // One piece of node's work is done; when it was the last, node is closed and removed
  // through its parent, which then has one piece fewer to wait for.
  void finish(std::shared_ptr<Node> node) {
    while (node) {
      {
        std::lock_guard guard(lock_);
        if (--node->unfinished > 0) return;
      }
      if (!node->parent) return;  // the directory being emptied stays
      node->descriptor = UniqueDescriptor();
      if (::unlinkat(node->parent->descriptor.get(), node->name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        try {
          throwLastError();
        } catch (...) {
          note(std::current_exception());
        }
      }
      node = std::move(node->parent);
    }
  }

  void note(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (!firstError_) firstError_ = std::move(error);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  int unfinishedJobs_ = 0;
  std::exception_ptr firstError_;
};

}  // namespace

void removeContentsInParallel(int directory, unsigned threads) {
  TreeRemoval removal(directory);
  removal.run(threads == 0 ? 1 : threads);
}

}  // namespace lw::posix
