// Reading, status and existence through PosixFileSystem.

#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/descriptors.h"
#include "platform/posix/file_system.h"
#include "platform/posix/posix_file_handles.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::TempDirectory;

TEST(FileSystemReading, NoFollowOpenRefusesALinkThatFollowingOpenReads) {
  TempDirectory directory;
  test::writeFile(directory / "target", "content");
  ASSERT_EQ(::symlink("target", (directory / "link").c_str()), 0);
  PosixFileSystem fileSystem;

  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.openForReading(directory / "link", FollowLinks::no); }),
            ELOOP);
  std::unique_ptr<ReadableFile> followed =
      fileSystem.openForReading(directory / "link", FollowLinks::yes);
  EXPECT_EQ(followed->readAll(100), "content");
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.openForReading(directory / "missing", FollowLinks::no); }),
            ENOENT);
}

TEST(FileSystemReading, OpeningAFifoDoesNotHang) {
  TempDirectory directory;
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  PosixFileSystem fileSystem;
  std::unique_ptr<ReadableFile> file =
      fileSystem.openForReading(directory / "fifo", FollowLinks::no);
  EXPECT_EQ(file->status().kind, FileKind::other);
}

TEST(FileSystemReading, ReadAllEnforcesItsLimitExactly) {
  TempDirectory directory;
  PosixFileSystem fileSystem;
  // Sizes around the limit and around the internal 64 KiB chunk.
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool fits;
  } cases[] = {{0, 0, true},           {1, 0, false},           {10, 10, true},
               {11, 10, false},        {65536, 65536, true},    {65537, 65536, false},
               {200000, 200000, true}, {200001, 200000, false}, {5, SIZE_MAX, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    std::string content = test::repeated('x', c.size);
    test::writeFile(directory / "file", content);
    std::unique_ptr<ReadableFile> file =
        fileSystem.openForReading(directory / "file", FollowLinks::no);
    if (c.fits)
      EXPECT_EQ(file->readAll(c.limit), content);
    else
      EXPECT_EQ(test::systemErrorOf([&] { file->readAll(c.limit); }), EFBIG);
  }
}

TEST(FileSystemReading, StatusDescribesTheOpenFileAndTheFileClosesItsDescriptor) {
  TempDirectory directory;
  test::writeFile(directory / "file", "12345", 0640);
  PosixFileSystem fileSystem;
  std::unique_ptr<ReadableFile> file =
      fileSystem.openForReading(directory / "file", FollowLinks::no);
  // Replacing the name afterwards does not change what the descriptor describes.
  test::writeFile(directory / "other", "x", 0600);
  ASSERT_EQ(::rename((directory / "other").c_str(), (directory / "file").c_str()), 0);

  FileStatus status = file->status();
  EXPECT_EQ(status.kind, FileKind::regular);
  EXPECT_EQ(status.permissions, 0640u);
  EXPECT_EQ(status.size, 5);
  EXPECT_EQ(status.ownerUserId, ::geteuid());

  const int descriptor = dynamic_cast<PosixReadableFile&>(*file).descriptor();
  ASSERT_NE(::fcntl(descriptor, F_GETFD), -1);
  file.reset();
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);  // closed with its owner
}

TEST(FileSystemReading, AClosedFileRefusesEveryOperation) {
  TempDirectory directory;
  test::writeFile(directory / "file", "12345");
  PosixFileSystem fileSystem;
  std::unique_ptr<ReadableFile> reader =
      fileSystem.openForReading(directory / "file", FollowLinks::no);
  NewFile writer = fileSystem.createUniqueFile(directory.path(), "new-", 0600);
  reader->close();
  writer.file->close();

  std::byte byte{};
  EXPECT_EQ(test::systemErrorOf([&] { reader->read(std::span(&byte, 1)); }), EBADF);
  EXPECT_EQ(test::systemErrorOf([&] { reader->status(); }), EBADF);
  EXPECT_EQ(test::systemErrorOf([&] { reader->close(); }), EBADF);
  EXPECT_EQ(test::systemErrorOf([&] { writer.file->write("x"); }), EBADF);
  EXPECT_EQ(test::systemErrorOf([&] { writer.file->sync(); }), EBADF);
  EXPECT_EQ(test::systemErrorOf([&] { writer.file->close(); }), EBADF);
}

// Moves hand the descriptor over; it is closed exactly once, by its last owner.
TEST(UniqueDescriptor, MovesKeepTheDescriptorAndTheLastOwnerClosesIt) {
  TempDirectory directory;
  test::writeFile(directory / "file", "12345");
  posix::UniqueDescriptor file(::open((directory / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const int descriptor = file.get();

  posix::UniqueDescriptor moved(std::move(file));
  EXPECT_EQ(file.get(), -1);
  EXPECT_EQ(moved.get(), descriptor);
  {
    posix::UniqueDescriptor assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), descriptor);
    EXPECT_EQ(moved.get(), -1);
  }
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);  // closed with its last owner
}

TEST(FileSystemStatus, ItemStatusDescribesLinksAndExistenceFollowsThem) {
  TempDirectory directory;
  test::writeFile(directory / "file", "abc");
  ASSERT_EQ(::mkdir((directory / "dir").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("file", (directory / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (directory / "dangling").c_str()), 0);
  PosixFileSystem fileSystem;

  EXPECT_EQ(fileSystem.itemStatus(directory / "file").kind, FileKind::regular);
  EXPECT_EQ(fileSystem.itemStatus(directory / "file").size, 3);
  EXPECT_EQ(fileSystem.itemStatus(directory / "dir").kind, FileKind::directory);
  EXPECT_EQ(fileSystem.itemStatus(directory / "dir").permissions, 0750u);
  EXPECT_EQ(fileSystem.itemStatus(directory / "link").kind, FileKind::symbolicLink);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.itemStatus(directory / "missing"); }), ENOENT);

  // The resolved status is the target's, down to which file it is.
  const FileStatus resolved = fileSystem.resolvedItemStatus(directory / "link");
  EXPECT_EQ(resolved.kind, FileKind::regular);
  EXPECT_EQ(resolved.identity, fileSystem.itemStatus(directory / "file").identity);
  EXPECT_NE(resolved.identity, fileSystem.itemStatus(directory / "link").identity);
  EXPECT_EQ(test::systemErrorOf([&] { fileSystem.resolvedItemStatus(directory / "dangling"); }),
            ENOENT);

  EXPECT_TRUE(fileSystem.itemExists(directory / "link"));
  EXPECT_FALSE(fileSystem.itemExists(directory / "dangling"));
  EXPECT_FALSE(fileSystem.itemExists(directory / "missing"));
  EXPECT_FALSE(fileSystem.itemExists(directory / "file/below"));
}

}  // namespace
}  // namespace lw
