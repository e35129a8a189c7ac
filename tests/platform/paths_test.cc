#include "base/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// The split every opener and the installer use before they work inside a directory:
// a wrong cut here would open, rename or remove the wrong item.
TEST(Paths, SplitLastCutsAtTheFinalNameOrRefuses) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> split;
  };
  const Case cases[] = {
      {"/a/b/c", std::pair{"/a/b", "c"}},
      {"/a", std::pair{"/", "a"}},
      {"/a/b//", std::pair{"/a", "b"}},
      {"name", std::pair{".", "name"}},
      {"x/y", std::pair{"x", "y"}},
      {"/a/.x", std::pair{"/a", ".x"}},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {".", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/./", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<DirectoryAndName> split = splitLast(c.path);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << '"' << c.path << '"';
    if (!split) continue;
    EXPECT_EQ(split->directory, c.split->first) << c.path;
    EXPECT_EQ(split->name, c.split->second) << c.path;
  }
}

// The one rule the archive policy and the seal share: a name that passes stays at or
// below the directory it is read against.
TEST(Paths, OnlyPlainComponentsPass) {
  for (const char* plain : {"a", "Lumenweaver.app/Contents/MacOS/x", "...", ".x/..y", "a b/c"})
    EXPECT_TRUE(hasOnlyPlainComponents(plain)) << plain;
  for (const char* unsafe : {"", "/", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../a",
                             "a/.."})
    EXPECT_FALSE(hasOnlyPlainComponents(unsafe)) << '"' << unsafe << '"';
}

}  // namespace
}  // namespace lw::paths
