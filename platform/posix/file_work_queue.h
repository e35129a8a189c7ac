#pragma once
// A few worker threads that take per-file jobs (copy a file's data, flush it) from the
// thread that walks a tree. The walk stays on one thread, in order; only the slow part
// of each file runs beside it. Internal to platform/.
//
// The queue is short, so only a few jobs (and the descriptors they hold) wait at any
// time; when it is full the walking thread does the oldest job itself rather than wait
// for a worker, so a busy machine that is slow to schedule the workers slows the walk
// no more than it would a single thread. The first failure stops everyone and is
// rethrown by finish().

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lw::posix {

template <typename Job>
class FileWorkQueue {
 public:
  // threads 0 or 1: every job runs on the submitting thread, at once.
  FileWorkQueue(unsigned threads, std::function<void(Job&)> work)
      : work_(std::move(work)), capacity_(threads > 1 ? threads : 0) {
    if (threads > 1) {
      workers_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { runWorker(); });
    }
  }
  FileWorkQueue(const FileWorkQueue&) = delete;
  FileWorkQueue& operator=(const FileWorkQueue&) = delete;
  ~FileWorkQueue() { abandon(); }

  // Hands one job over; throws the first failure seen so far instead, so the walk ends.
  void submit(Job job) {
    if (workers_.empty()) {
      work_(job);
      return;
    }
    std::optional<Job> oldest;
    {
      std::lock_guard lock(mutex_);
      if (error_) std::rethrow_exception(error_);
      queue_.push_back(std::move(job));
      if (queue_.size() > capacity_) {
        oldest.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    changed_.notify_one();
    if (oldest) run(*oldest);
    rethrowFailure();
  }

  // Waits until every job has run; rethrows the first failure.
  void finish() {
    stop();
    rethrowFailure();
  }

  // Drops the jobs not yet started and waits for the running ones; a failure is dropped
  // too (the caller is already unwinding with its own).
  void abandon() noexcept {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    stop();
  }

 private:
  // False when the job failed.
  bool run(Job& job) {
    try {
      work_(job);
      return true;
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
      queue_.clear();  // the run is over: drop the waiting jobs (and their descriptors)
      return false;
    }
  }
  void runWorker() {
    while (true) {
      std::optional<Job> next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_ || error_; });
        if (error_ || queue_.empty()) return;
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Only a failure concerns the other workers (they must stop); waking them after
      // every job would cost a futex storm on trees of many small files.
      if (!run(*next)) changed_.notify_all();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
  }
  void rethrowFailure() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

  std::function<void(Job&)> work_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

}  // namespace lw::posix
