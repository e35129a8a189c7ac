// scanTreeForSymbolicLinks on trees built by the test, as root and as an unprivileged
// user (for whom permission bits really hide directories).

#include "platform/posix/tree_link_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support/isolation.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::TempDirectory;

void makeDirectory(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

struct Case {
  const char* description;
  // Builds the tree below `root` (which exists, mode 0755); `outside` is a directory
  // beside it that links may point at.
  std::function<void(const std::string& root, const std::string& outside)> build;
  LinkScanFinding asRoot;
  LinkScanFinding unprivileged;
};

const Case cases[] = {
    {"an empty bundle", [](auto&, auto&) {}, LinkScanFinding::none, LinkScanFinding::none},
    {"files, hidden items and package contents",
     [](const std::string& root, auto&) {
       makeDirectory(root + "/Contents");
       makeDirectory(root + "/Contents/Frameworks");
       makeDirectory(root + "/Contents/Frameworks/Kit.framework");
       test::writeFile(root + "/Contents/Frameworks/Kit.framework/Kit", "x", 0755);
       test::writeFile(root + "/.hidden", "x");
       ASSERT_EQ(::mkfifo((root + "/Contents/fifo").c_str(), 0644), 0);
     },
     LinkScanFinding::none, LinkScanFinding::none},
    {"a link at the top", [](const std::string& root, auto&) { makeLink("x", root + "/link"); },
     LinkScanFinding::symbolicLink, LinkScanFinding::symbolicLink},
    {"a dangling hidden link deep down",
     [](const std::string& root, auto&) {
       makeDirectory(root + "/a");
       makeDirectory(root + "/a/b");
       makeDirectory(root + "/a/b/c");
       test::writeFile(root + "/a/b/file", "x");
       makeLink("/nonexistent", root + "/a/b/c/.link");
     },
     LinkScanFinding::symbolicLink, LinkScanFinding::symbolicLink},
    {"a link to a directory outside, never followed",
     [](const std::string& root, const std::string& outside) {
       makeLink(outside, root + "/outside");
     },
     LinkScanFinding::symbolicLink, LinkScanFinding::symbolicLink},
    {"a link inside a directory without read permission",
     [](const std::string& root, auto&) {
       makeDirectory(root + "/locked");
       makeLink("/etc", root + "/locked/link");
       ASSERT_EQ(::chmod((root + "/locked").c_str(), 0311), 0);
     },
     LinkScanFinding::symbolicLink, LinkScanFinding::unreadableDirectory},
    {"a directory below one without search permission",
     [](const std::string& root, auto&) {
       makeDirectory(root + "/listable");
       makeDirectory(root + "/listable/inner");
       ASSERT_EQ(::chmod((root + "/listable").c_str(), 0644), 0);
     },
     LinkScanFinding::none, LinkScanFinding::unreadableDirectory},
    {"an unreadable directory without anything in it",
     [](const std::string& root, auto&) { makeDirectory(root + "/empty", 0000); },
     LinkScanFinding::none, LinkScanFinding::unreadableDirectory},
};

TEST(TreeLinkScan, FindsEveryLinkAndNeverSkipsAnUnreadableDirectory) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TempDirectory directory;
    // Reachable by the unprivileged user, which owns the tree.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
    const std::string root = directory / "Lumenweaver.app";
    makeDirectory(root);
    makeDirectory(directory / "outside");
    c.build(root, directory / "outside");
    test::giveToUnprivilegedUser(root);

    // Root reads every directory whatever its mode.
    if (::geteuid() == 0) {
      EXPECT_EQ(scanTreeForSymbolicLinks(root), c.asRoot);
    }
    EXPECT_TRUE(test::runAsUnprivilegedUser([&] {
                  if (scanTreeForSymbolicLinks(root) != c.unprivileged) throw c.description;
                }).succeeded());
  }
}

TEST(TreeLinkScan, TheRootItself) {
  TempDirectory directory;
  makeDirectory(directory / "real");
  test::writeFile(directory / "file", "x");
  makeLink(directory / "real", directory / "link");
  makeLink(directory / "real", directory / "link-with-slash");
  makeDirectory(directory / "closed", 0000);

  EXPECT_EQ(scanTreeForSymbolicLinks(directory / "real"), LinkScanFinding::none);
  EXPECT_EQ(scanTreeForSymbolicLinks(directory / "link"), LinkScanFinding::symbolicLink);
  // A trailing "/" would make the kernel follow the link; it is never followed.
  EXPECT_EQ(scanTreeForSymbolicLinks(directory / "link-with-slash/"),
            LinkScanFinding::symbolicLink);
  EXPECT_EQ(scanTreeForSymbolicLinks(directory / "file"), LinkScanFinding::rootUnavailable);
  EXPECT_EQ(scanTreeForSymbolicLinks(directory / "missing"), LinkScanFinding::rootUnavailable);
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  EXPECT_TRUE(test::runAsUnprivilegedUser([&] {
                if (scanTreeForSymbolicLinks(directory / "closed") !=
                    LinkScanFinding::rootUnavailable)
                  throw "not rootUnavailable";
              }).succeeded());
}

// A loop swaps a real directory and a link to a directory outside while the walk runs:
// whichever it meets, the link is found and never followed.
TEST(TreeLinkScan, ASwappingLoopNeverHidesTheLink) {
  TempDirectory directory;
  const std::string root = directory / "Lumenweaver.app";
  makeDirectory(root);
  makeDirectory(root + "/Contents");
  makeDirectory(root + "/Contents/Resources");
  makeDirectory(directory / "outside");
  makeLink(directory / "outside", root + "/Contents/Other");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = root + "/Contents/Resources";
    const std::string b = root + "/Contents/Other";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int missed = 0;
  for (int i = 0; i < 2000; ++i)
    if (scanTreeForSymbolicLinks(root) != LinkScanFinding::symbolicLink) ++missed;
  stop = true;
  swapper.join();
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace lw
