// No copy of the signing key outlives the read: every heap block freed while a key
// file is read and decoded is searched for the key's base64 text and its raw bytes.
//
// This test program's operator new and delete are replaced by malloc and free with an
// inspection before each free. The key is made on the stack, so the only heap copies
// are those the code under test makes; a block that still holds the key when it is
// freed is a copy left behind unwiped.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "signing/private_key_file.h"
#include "support/temp_directory.h"
#include "support/test_platform.h"

namespace {

// The secrets searched for; set only while a test watches.
constinit std::atomic<bool> watching{false};
constinit std::string_view secrets[2];
constinit std::atomic<int> residues{0};

void inspectBeforeFree(void* block, std::size_t size) noexcept {
  if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
  for (std::string_view secret : secrets)
    if (!secret.empty() && ::memmem(block, size, secret.data(), secret.size()) != nullptr)
      residues.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* block) noexcept {
  if (block != nullptr) inspectBeforeFree(block, ::malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// Every non-aligned form, so that no block is allocated by one allocator and freed by
// the other (the sanitizers' allocators would report that).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace lw::test {
namespace {

class KeyResidue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::sodium_init() >= 0, true);
    ::randombytes_buf(seed.data(), seed.size());
    ::sodium_bin2base64(text.data(), text.size(), seed.data(), seed.size(),
                        sodium_base64_VARIANT_ORIGINAL);
  }

  std::string_view seedView() const {
    return {reinterpret_cast<const char*>(seed.data()), seed.size()};
  }
  std::string_view textView() const { return {text.data(), 44}; }

  // Runs body with the watch on; gives how many freed blocks held the key.
  template <typename Body>
  int residuesOf(Body&& body) {
    secrets[0] = textView();
    secrets[1] = seedView();
    residues = 0;
    watching = true;
    body();
    watching = false;
    secrets[0] = secrets[1] = {};
    return residues.load();
  }

  std::array<unsigned char, 32> seed{};
  std::array<char, 45> text{};  // 44 characters and libsodium's NUL
};

TEST_F(KeyResidue, ReadingABase64KeyFileLeavesNoCopyBehind) {
  TempDirectory directory;
  const std::string path = directory / "signing.key";
  {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text.data(), 44), 44);
    ASSERT_EQ(::write(file, "\n", 1), 1);
    ASSERT_EQ(::close(file), 0);
  }
  PosixFileSystem fileSystem;
  PosixSystemServices system;
  TestPlatform parts{fileSystem, system};

  bool same = false;
  const int fromFile = residuesOf([&] {
    const Ed25519Seed read = PrivateKeyFile::readSeed(parts.platform, path);
    same = read.view() == seedView();
  });
  EXPECT_TRUE(same);
  EXPECT_EQ(fromFile, 0) << "freed blocks still holding the key";

  // The raw form, and the base64 text alone.
  const std::string_view contents[] = {seedView(), textView()};
  for (std::string_view bytes : contents) {
    const int decoded = residuesOf([&] {
      const Ed25519Seed read = PrivateKeyFile::seedFromFileBytes(bytes);
      same = read.view() == seedView();
    });
    EXPECT_TRUE(same);
    EXPECT_EQ(decoded, 0) << "freed blocks still holding the key";
  }
}

TEST_F(KeyResidue, TheWatchSeesACopyLeftBehind) {
  // The search itself works: an unwiped copy of the text is found when it is freed.
  EXPECT_EQ(residuesOf([&] { delete new std::string(textView()); }), 1);
}

}  // namespace
}  // namespace lw::test
