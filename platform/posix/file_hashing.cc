#include "platform/posix/file_hashing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/openssl_handles.h"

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
  std::vector<std::exception_ptr> failures(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= paths.size()) return;
      try {
        std::unique_ptr<ReadableFile> file =
            fileSystem.openForReading(paths[index], FollowLinks::no);
        if (file->status().kind != FileKind::regular)
          throw std::system_error(EINVAL, std::generic_category());
        digests[index] = sha256Hex(*file);
      } catch (...) {
        ERR_clear_error();  // OpenSSL's error queue belongs to this thread
        failures[index] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  const unsigned workers = static_cast<unsigned>(
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(paths.size(), 1)));
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    try {
      for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started, and this one, do the work.
    }
    work();
  }  // joined
  // Every path before a failed one was taken before the failure stopped the taking, and
  // has finished: the first failure in path order is the one a single walk would meet.
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return digests;
}

}  // namespace lw::hashing
