#include "platform/small_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/raised_case.h"

namespace lw {
namespace {

// A file whose fstat may disagree with what read() delivers, as when someone writes to
// it between the check and the read.
class ScriptedFile : public ReadableFile {
 public:
  ScriptedFile(FileKind kind, std::int64_t reportedSize, std::string contents)
      : kind_(kind), reportedSize_(reportedSize), contents_(std::move(contents)) {}
  FileStatus status() const override {
    FileStatus status;
    status.kind = kind_;
    status.size = reportedSize_;
    return status;
  }
  std::size_t read(std::span<std::byte> buffer) override {
    ++reads;
    const std::size_t count = std::min(buffer.size(), contents_.size() - offset_);
    std::memcpy(buffer.data(), contents_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  void close() override {}
  int reads = 0;

 private:
  FileKind kind_;
  std::int64_t reportedSize_;
  std::string contents_;
  std::size_t offset_ = 0;
};

TEST(SmallRegularFile, ReadsUpToTheCapAndJudgesKindAndSizeBeforeReading) {
  ScriptedFile atCap(FileKind::regular, 8, "12345678");
  EXPECT_EQ(readSmallRegularFile(atCap, 8), "12345678");

  ScriptedFile overCap(FileKind::regular, 9, "123456789");
  EXPECT_EQ(test::systemErrorOf([&] { readSmallRegularFile(overCap, 8); }), EFBIG);
  EXPECT_EQ(overCap.reads, 0);

  for (FileKind kind : {FileKind::directory, FileKind::symbolicLink, FileKind::other}) {
    ScriptedFile notRegular(kind, 0, "");
    EXPECT_EQ(test::systemErrorOf([&] { readSmallRegularFile(notRegular, 8); }), EINVAL);
    EXPECT_EQ(notRegular.reads, 0);
  }
}

TEST(SmallRegularFile, AFileThatGrowsAfterTheCheckStillStopsAtTheCap) {
  ScriptedFile growing(FileKind::regular, 4, std::string(4096, 'x'));
  EXPECT_EQ(test::systemErrorOf([&] { readSmallRegularFile(growing, 8); }), EFBIG);
}

}  // namespace
}  // namespace lw
