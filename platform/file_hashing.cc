#include "platform/file_hashing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/openssl_handles.h"

namespace lw::hashing {
namespace {

constexpr std::size_t readSize = 64 * 1024;

std::string hexOf(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return hex;
}

[[noreturn]] void digestFailure() {
  ERR_clear_error();
  throw std::runtime_error("SHA-256 digest failed");
}

// The files of one hashing run, handed from the opening thread to the workers. The
// queue is short, so only a few descriptors are open at any time.
class HashingQueue {
 public:
  explicit HashingQueue(std::size_t capacity) : capacity_(capacity) {}

  bool failed() {
    std::lock_guard lock(mutex_);
    return error_ != nullptr;
  }
  // The oldest file when the queue is full: the opening thread then hashes it itself
  // rather than wait for a worker, so a busy machine that is slow to schedule the
  // workers slows the run no more than it would a single thread.
  std::optional<std::pair<std::size_t, std::unique_ptr<ReadableFile>>> takeIfFull() {
    std::lock_guard lock(mutex_);
    if (queue_.size() < capacity_) return std::nullopt;
    auto oldest = std::move(queue_.front());
    queue_.pop_front();
    return oldest;
  }
  void push(std::size_t index, std::unique_ptr<ReadableFile> file) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(index, std::move(file));
    }
    workOrEnd_.notify_one();
  }
  // The next file, or nothing when the run is over (all handed out, or failed).
  std::optional<std::pair<std::size_t, std::unique_ptr<ReadableFile>>> pop() {
    std::unique_lock lock(mutex_);
    workOrEnd_.wait(lock, [&] { return !queue_.empty() || closed_ || error_; });
    if (error_ || queue_.empty()) return std::nullopt;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    workOrEnd_.notify_all();
  }
  // Keeps the first failure; everyone stops waiting.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
      queue_.clear();
    }
    workOrEnd_.notify_all();
  }
  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable workOrEnd_;
  std::deque<std::pair<std::size_t, std::unique_ptr<ReadableFile>>> queue_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::exception_ptr error_;
};

void hashQueuedFiles(HashingQueue& queue, std::vector<std::string>& digests) {
  try {
    while (auto next = queue.pop()) digests[next->first] = sha256Hex(*next->second);
  } catch (...) {
    queue.fail(std::current_exception());
  }
  ERR_clear_error();
}

}  // namespace

unsigned defaultThreads() {
  // One per core up to eight: past that the page cache and memory bandwidth, not the
  // cores, set the pace, and more threads only add descriptors and stacks.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::string sha256Hex(ReadableFile& file) {
  openssl::DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) digestFailure();
  std::array<std::byte, readSize> buffer;
  while (const std::size_t count = file.read(buffer)) {
    if (EVP_DigestUpdate(context.get(), buffer.data(), count) != 1) digestFailure();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) digestFailure();
  return hexOf(digest, length);
}

std::vector<std::string> sha256HexOfFiles(FileSystem& fileSystem,
                                          const std::vector<std::string>& paths,
                                          unsigned threads) {
  std::vector<std::string> digests(paths.size());
  const std::size_t workerCount = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(paths.size(), 1));
  HashingQueue queue(2 * workerCount);
  std::vector<std::jthread> workers;
  workers.reserve(workerCount);
  try {
    for (std::size_t i = 0; i < workerCount; ++i)
      workers.emplace_back([&] { hashQueuedFiles(queue, digests); });
    // Opening stays on this thread, in path order: the file-system seam sees the same
    // sequence of calls on every run.
    for (std::size_t index = 0; index < paths.size() && !queue.failed(); ++index) {
      while (auto oldest = queue.takeIfFull()) digests[oldest->first] = sha256Hex(*oldest->second);
      std::unique_ptr<ReadableFile> file = fileSystem.openForReading(paths[index], FollowLinks::no);
      if (file->status().kind != FileKind::regular)
        throw std::system_error(EINVAL, std::generic_category());
      queue.push(index, std::move(file));
    }
  } catch (...) {
    queue.fail(std::current_exception());
  }
  queue.close();
  workers.clear();  // joins
  if (std::exception_ptr error = queue.error()) std::rethrow_exception(error);
  return digests;
}

}  // namespace lw::hashing
