// Write-back begun while a tree is written: the work runs as it would alone, its
// failure passes through, and the walks beside it neither follow links nor block on
// special files, nor change anything.

#include "platform/linux/tree_write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/linux/descriptors.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::makeDirectory;
using test::makeLink;
using test::readFile;
using test::TempDirectory;
using test::writeFile;

TEST(TreeWriteBack, WorkRunsOnceWhileWalksPassLinksAndSpecialFilesBy) {
  TempDirectory temp;
  makeDirectory(temp / "tree");
  makeDirectory(temp / "outside");
  writeFile(temp / "outside/target", "outside");
  makeLink(temp / "outside", temp / "tree/link-to-directory");
  makeLink(temp / "outside/target", temp / "tree/link-to-file");
  ASSERT_EQ(::mkfifo((temp / "tree/fifo").c_str(), 0600), 0);
  const posix::UniqueDescriptor tree = posix::openDirectory(temp / "tree");

  int runs = 0;
  posix::writeBackWhile(tree.get(), [&] {
    ++runs;
    // Written in steps across several walks: files that grow, in new directories.
    for (int step = 0; step < 4; ++step) {
      makeDirectory(temp / ("tree/group" + std::to_string(step)));
      for (int file = 0; file <= step; ++file)
        writeFile(temp / ("tree/group" + std::to_string(file) + "/data"),
                  std::string((step + 1) * 100'000, static_cast<char>('a' + step)));
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(readFile(temp / "tree/group0/data"), std::string(400'000, 'd'));
  EXPECT_EQ(readFile(temp / "outside/target"), "outside");

  EXPECT_THROW(posix::writeBackWhile(tree.get(), [] { throw std::runtime_error("work"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace lw
