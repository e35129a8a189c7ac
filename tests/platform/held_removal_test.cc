// Removing a tree through the descriptor of the directory that was opened: contents on
// several threads, links never followed, directories without owner permission opened
// up first; and the final rmdir, which refuses a directory put under the name meanwhile.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::entriesOf;
using test::exists;
using test::makeDirectory;
using test::makeLink;
using test::systemErrorOf;
using test::TempDirectory;
using test::writeFile;

// A tree wide and deep enough that several threads share it: 12 directories of 12
// directories of 3 files, one chain 40 levels deep, directories the owner may not
// write or read, and links that lead out of the tree.
void writeTree(const std::string& root, const std::string& outside) {
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      const std::string directory = root + "/d" + std::to_string(i) + "/e" + std::to_string(j);
      std::filesystem::create_directories(directory);
      for (int k = 0; k < 3; ++k) writeFile(directory + "/f" + std::to_string(k), "x", 0644);
    }
  }
  std::string deep = root + "/deep";
  for (int level = 0; level < 40; ++level) deep += "/n";
  std::filesystem::create_directories(deep);
  writeFile(deep + "/leaf", "leaf");
  makeLink(outside, root + "/d0/to-outside");
  makeLink(outside + "/kept", root + "/d1/e1/to-file");
  ASSERT_EQ(::chmod((root + "/d2/e2").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((root + "/d3").c_str(), 0000), 0);
}

TEST(HeldRemoval, EmptiesTheOpenedTreeOnSeveralThreadsAndNothingOutsideIt) {
  for (const unsigned threads : {1u, 6u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TempDirectory temp;
    PosixFileSystem fileSystem;
    const std::string outside = temp / "outside";
    makeDirectory(outside);
    writeFile(outside + "/kept", "kept");
    writeTree(temp / "tree", outside);
    const std::unique_ptr<Directory> parent = fileSystem.openDirectory(temp.path());
    const std::unique_ptr<Directory> tree = parent->openDirectory("tree");

    tree->removeContents(threads);
    EXPECT_EQ(entriesOf(temp / "tree"), std::vector<std::string>{});
    parent->removeEmptyDirectory("tree", tree->status().identity);
    EXPECT_FALSE(exists(temp / "tree"));
    EXPECT_EQ(entriesOf(outside), std::vector<std::string>{"kept"});
  }
}

// The name re-pointed at another directory after the open: the contents removed are
// the opened directory's, and the other directory under the name is left alone.
TEST(HeldRemoval, ADirectorySwappedInUnderTheNameIsNeitherEmptiedNorRemoved) {
  TempDirectory temp;
  PosixFileSystem fileSystem;
  makeDirectory(temp / "tree");
  makeDirectory(temp / "theirs");
  writeFile(temp / "tree/file", "ours");
  writeFile(temp / "theirs/file", "theirs");
  const std::unique_ptr<Directory> parent = fileSystem.openDirectory(temp.path());
  const std::unique_ptr<Directory> tree = parent->openDirectory("tree");
  const FileIdentity identity = tree->status().identity;
  ASSERT_EQ(::rename((temp / "tree").c_str(), (temp / "moved").c_str()), 0);
  ASSERT_EQ(::rename((temp / "theirs").c_str(), (temp / "tree").c_str()), 0);

  tree->removeContents(2);
  EXPECT_EQ(entriesOf(temp / "moved"), std::vector<std::string>{});
  EXPECT_EQ(systemErrorOf([&] { parent->removeEmptyDirectory("tree", identity); }), ESTALE);
  EXPECT_EQ(test::readFile(temp / "tree/file"), "theirs");

  // Even a check that passes cannot remove a directory that still has entries.
  const std::unique_ptr<Directory> full = parent->openDirectory("tree");
  EXPECT_EQ(systemErrorOf([&] { parent->removeEmptyDirectory("tree", full->status().identity); }),
            ENOTEMPTY);
  EXPECT_EQ(test::readFile(temp / "tree/file"), "theirs");
}

}  // namespace
}  // namespace lw
