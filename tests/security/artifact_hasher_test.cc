// The file hasher: digests equal to a one-shot SHA-256 across chunk boundaries, and
// refusals of what is not a regular file, decided on the opened descriptor.

#include "security/artifact_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "platform/posix/posix_file_handles.h"
#include "platform/posix/termination.h"
#include "security/sha256.h"
#include "support/child_process.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::TempDirectory;

// Bytes that differ from chunk to chunk, so a chunk hashed twice, skipped or out of
// order changes the digest.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4099) % 251);
  return bytes;
}

class ArtifactHasherTest : public testing::Test {
 protected:
  TempDirectory directory;
  PosixFileSystem fileSystem;
};

TEST_F(ArtifactHasherTest, GivesTheSha256OfTheWholeFileInLowercaseHex) {
  constexpr std::size_t chunk = ArtifactHasher::chunkBytes;
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one byte short of a chunk", patterned(chunk - 1), ""},
      {"exactly one chunk", patterned(chunk), ""},
      {"one byte past a chunk", patterned(chunk + 1), ""},
      {"several chunks and a tail", patterned(3 * chunk + 12'345), ""},
  };
  const std::regex lowercaseHex("[0-9a-f]{64}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory / "artifact.zip";
    test::writeFile(path, c.content);
    const std::string digest = ArtifactHasher::sha256Hex(fileSystem, path);
    EXPECT_TRUE(std::regex_match(digest, lowercaseHex)) << digest;
    EXPECT_EQ(digest, c.expected.empty() ? Sha256::hexOf(c.content) : c.expected);
  }
}

TEST_F(ArtifactHasherTest, FollowsASymbolicLinkToARegularFile) {
  test::writeFile(directory / "artifact.zip", "abc");
  ASSERT_EQ(::symlink("artifact.zip", (directory / "link.zip").c_str()), 0);
  EXPECT_EQ(ArtifactHasher::sha256Hex(fileSystem, directory / "link.zip"),
            Sha256::hexOf("abc"));
}

TEST_F(ArtifactHasherTest, FailsWithThePlatformErrorForWhatIsNotARegularFile) {
  ASSERT_EQ(::mkdir((directory / "folder").c_str(), 0700), 0);
  // A FIFO with no writer: opening and refusing it must not wait for one.
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("missing", (directory / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {directory / "missing.zip", ENOENT},
      {directory / "dangling", ENOENT},
      {directory / "folder", EISDIR},
      {directory / "fifo", EINVAL},
      {"/dev/null", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(test::systemErrorOf([&] { ArtifactHasher::sha256Hex(fileSystem, c.path); }), c.error);
  }
}

// A pipe whose reader is non-blocking: after the bytes written so far, the next read
// fails with EAGAIN while the writer stays open.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    readEnd = ends[0];
    writeEnd = ends[1];
    ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (readEnd >= 0) ::close(readEnd);
    ::close(writeEnd);
  }
  std::unique_ptr<ReadableFile> takeReader() {
    return std::make_unique<PosixReadableFile>(posix::UniqueDescriptor(std::exchange(readEnd, -1)));
  }
};

TEST_F(ArtifactHasherTest, AReadErrorInTheMiddleOfTheFileFailsWithThatError) {
  Pipe pipe;
  const std::string firstBytes = patterned(40'000);
  ASSERT_EQ(::write(pipe.writeEnd, firstBytes.data(), firstBytes.size()),
            static_cast<ssize_t>(firstBytes.size()));
  std::unique_ptr<ReadableFile> reader = pipe.takeReader();
  EXPECT_EQ(test::systemErrorOf([&] { ArtifactHasher::sha256Hex(*reader); }), EAGAIN);
}

// A file read back in odd-sized pieces, which can fail, or ask the run to stop, once
// `limit` bytes have been given.
class PiecemealFile final : public ReadableFile {
 public:
  enum class AtLimit { endOfFile, readError, termination };
  PiecemealFile(std::string bytes, std::size_t limit, AtLimit atLimit)
      : bytes_(std::move(bytes)), limit_(limit), atLimit_(atLimit) {}
  FileStatus status() const override { return {}; }
  std::size_t read(std::span<std::byte> buffer) override {
    if (offset_ >= limit_) {
      if (atLimit_ == AtLimit::readError) throw std::system_error(EIO, std::generic_category());
      if (atLimit_ == AtLimit::termination) ::raise(SIGTERM);
    }
    const std::size_t count =
        std::min({buffer.size(), bytes_.size() - offset_, std::size_t{7'919} + offset_ % 5'003});
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  void close() override {}

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t limit_;
  AtLimit atLimit_;
};

// The file is read ahead of the hash on another thread: short reads, a failure or a
// stop request several chunks in end the hash as they would a single reader.
TEST_F(ArtifactHasherTest, ReadsAheadInWhateverPiecesTheFileGivesAndStopsWhereItFails) {
  const std::string bytes = patterned(3 * ArtifactHasher::chunkBytes + 4'321);
  PiecemealFile whole(bytes, bytes.size(), PiecemealFile::AtLimit::endOfFile);
  EXPECT_EQ(ArtifactHasher::sha256Hex(whole), Sha256::hexOf(bytes));

  PiecemealFile failing(bytes, 2 * ArtifactHasher::chunkBytes + 17,
                        PiecemealFile::AtLimit::readError);
  EXPECT_EQ(test::systemErrorOf([&] { ArtifactHasher::sha256Hex(failing); }), EIO);

  constexpr int stopped = 3;
  const test::ChildOutcome outcome = test::runInChild([&] {
    Termination::installHandlers();
    PiecemealFile stopping(bytes, ArtifactHasher::chunkBytes + 5,
                           PiecemealFile::AtLimit::termination);
    try {
      ArtifactHasher::sha256Hex(stopping);
    } catch (const TerminationRequested&) {
      ::_exit(stopped);
    }
  });
  EXPECT_EQ(outcome.exitCode, stopped);
}

// The kind is taken from the descriptor that is read, not from a look at the path
// beforehand: the path names a regular file, but what was opened is a pipe.
TEST_F(ArtifactHasherTest, ChecksTheOpenedItemRatherThanThePath) {
  struct SwappingFileSystem : ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    Pipe pipe;
    std::unique_ptr<ReadableFile> openForReading(const std::string&, FollowLinks) override {
      return pipe.takeReader();
    }
  };
  test::writeFile(directory / "artifact.zip", "abc");
  SwappingFileSystem swapping(fileSystem);
  EXPECT_EQ(test::systemErrorOf([&] { ArtifactHasher::sha256Hex(swapping, directory / "artifact.zip"); }),
            EINVAL);
}

}  // namespace
}  // namespace lw
