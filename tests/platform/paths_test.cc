#include "base/paths.h"

#include <gtest/gtest.h>

namespace lw::paths {
namespace {

TEST(Paths, Standardized) {
  struct Case {
    const char* path;
    const char* standardized;
  } cases[] = {
      {"/a/./b//c/../d/", "/a/b/d"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/.../b", "/a/.../b"},  // "..." and ".x" are ordinary names
      {"/a/.x/..y", "/a/.x/..y"},
      {"/./.", "/"},
      {"/a//b///", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(standardized(c.path), c.standardized) << c.path;
}

TEST(Paths, ParentLastComponentAndJoin) {
  struct Case {
    const char* path;
    const char* parent;
    const char* last;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"},
      {"/a", "/", "a"},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    EXPECT_EQ(lastComponent(c.path), c.last) << c.path;
  }
  EXPECT_EQ(join("/a", "b"), "/a/b");
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("/", "b"), "/b");

  EXPECT_TRUE(isAbsolute("/x"));
  EXPECT_FALSE(isAbsolute("x/y"));
  EXPECT_FALSE(isAbsolute(""));
}

}  // namespace
}  // namespace lw::paths
