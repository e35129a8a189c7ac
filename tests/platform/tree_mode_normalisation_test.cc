// clearUnsharedModeBits on a tree built by the test: every bit that lets another user
// write, or runs something with another identity, goes; nothing else changes, and no
// link is followed out of the tree.

#include "platform/posix/tree_mode_normalisation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

TEST(ClearUnsharedModeBits, NarrowsEveryItemOnceAndFollowsNoLink) {
  test::TempDirectory directory;
  const std::string root = directory / "tree";
  const std::string outside = directory / "outside";
  test::makeDirectory(root, 0700);
  test::writeFile(outside, "not ours to change", 0666);
  test::makeDirectory(root + "/shared", 0700);
  test::makeDirectory(root + "/shared/deep", 0700);
  test::writeFile(root + "/tool", "x", 0700);
  test::writeFile(root + "/shared/data", "x", 0600);
  test::writeFile(root + "/shared/deep/private", "x", 0600);
  test::makeLink(outside, root + "/shared/link");
  // Modes as an archive may store them, set after the content is in place.
  const std::map<std::string, std::pair<mode_t, unsigned>> modes = {
      {"", {01777, 0755}},             // sticky, writable by all
      {"/shared", {02775, 0755}},      // setgid, group-writable
      {"/shared/deep", {0500, 0500}},  // narrow already: untouched
      {"/tool", {06777, 0755}},        // setuid and setgid
      {"/shared/data", {0666, 0644}},
      {"/shared/deep/private", {0400, 0400}},
  };
  for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod((root + path).c_str(), mode.first), 0);

  PosixFileSystem fileSystem;
  clearUnsharedModeBits(*fileSystem.openDirectory(root));

  for (const auto& [path, mode] : modes)
    EXPECT_EQ(test::permissionsOf(root + path), mode.second) << path;
  EXPECT_EQ(test::permissionsOf(outside), 0666u);
  EXPECT_EQ(test::linkTextOf(root + "/shared/link"), outside);
  ::chmod((root + "/shared/deep").c_str(), 0700);
}

}  // namespace
}  // namespace lw
