#include "platform/posix/file_hashing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/openssl_handles.h"
#include "platform/posix/file_work_queue.h"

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
  using OpenFile = std::pair<std::size_t, std::unique_ptr<ReadableFile>>;
  const unsigned workers = static_cast<unsigned>(
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(paths.size(), 1)));
  posix::FileWorkQueue<OpenFile> queue(workers, [&digests](OpenFile& file) {
    try {
      digests[file.first] = sha256Hex(*file.second);
    } catch (...) {
      ERR_clear_error();  // OpenSSL's error queue belongs to this thread
      throw;
    }
  });
  // Opening stays on this thread, in path order: the file-system seam sees the same
  // sequence of calls on every run.
  for (std::size_t index = 0; index < paths.size(); ++index) {
    std::unique_ptr<ReadableFile> file = fileSystem.openForReading(paths[index], FollowLinks::no);
    if (file->status().kind != FileKind::regular)
      throw std::system_error(EINVAL, std::generic_category());
    queue.submit(OpenFile(index, std::move(file)));
  }
  queue.finish();
  return digests;
}

}  // namespace lw::hashing
