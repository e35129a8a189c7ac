// removeTreeWithFewDescriptors under a descriptor limit far below the tree's depth,
// where the ordinary removal (one descriptor per level) runs out.

#include "platform/posix/tree_removal_with_few_descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/child_process.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

constexpr int depth = 300;
constexpr rlim_t descriptorLimit = 24;

// root/tree: a chain `depth` directories deep with a file on every level, a second
// branch, a directory closed to everyone (0000) and a link out of the tree.
void buildTree(const std::string& root, const std::string& outside) {
  std::string path = root + "/tree";
  test::makeDirectory(path, 0755);
  test::makeDirectory(path + "/branch", 0755);
  test::writeFile(path + "/branch/file", "x", 0644);
  test::makeDirectory(path + "/closed", 0700);
  test::writeFile(path + "/closed/file", "x", 0644);
  ::chmod((path + "/closed").c_str(), 0);
  test::makeLink(outside, path + "/link");
  for (int level = 0; level < depth; ++level) {
    path += "/d";
    test::makeDirectory(path, 0755);
    test::writeFile(path + "/file", "x", 0644);
  }
}

// In a child whose descriptor limit is below the depth: 0 when `remove` removed the
// tree, else the errno it failed with.
int removalUnderLowLimit(const std::string& root,
                         void (*remove)(Directory& parent, const std::string& name)) {
  const test::ChildOutcome outcome = test::runInChild([&] {
    PosixFileSystem fileSystem;
    const std::unique_ptr<Directory> parent = fileSystem.openDirectory(root);
    const rlimit limit{descriptorLimit, descriptorLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
    try {
      remove(*parent, "tree");
    } catch (const std::system_error& error) {
      ::_exit(error.code().value());
    }
    ::_exit(0);
  });
  return outcome.exitCode;
}

TEST(RemoveTreeWithFewDescriptors, RemovesATreeFarDeeperThanTheDescriptorLimit) {
  test::TempDirectory directory;
  const std::string outside = directory / "outside";
  test::writeFile(outside, "not ours", 0644);

  // The ordinary removal runs out of descriptors on the way down.
  buildTree(directory.path(), outside);
  EXPECT_EQ(removalUnderLowLimit(
                directory.path(),
                [](Directory& parent, const std::string& name) { parent.removeTree(name); }),
            EMFILE);
  EXPECT_TRUE(test::exists(directory / "tree"));
  PosixFileSystem fileSystem;
  fileSystem.removeTree(directory / "tree");

  buildTree(directory.path(), outside);
  EXPECT_EQ(removalUnderLowLimit(directory.path(), removeTreeWithFewDescriptors), 0);
  EXPECT_FALSE(test::exists(directory / "tree"));
  EXPECT_EQ(test::readFile(outside), "not ours");

  // A file, and nothing at all, are removed as removeTree removes them.
  const std::unique_ptr<Directory> parent = fileSystem.openDirectory(directory.path());
  removeTreeWithFewDescriptors(*parent, "outside");
  EXPECT_FALSE(test::exists(outside));
  removeTreeWithFewDescriptors(*parent, "missing");
}

}  // namespace
}  // namespace lw
