// The installation's architecture lister, checked against llvm-lipo on the same files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/mach_o_fixture.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

using test::MachOSlice;
namespace cpu = test::cpu;

std::string lister() { return std::string(LW_BINARY_DIR) + "/libexec/lumenweaver/lipo"; }

std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

test::ProgramRun listArchitectures(const std::string& path) {
  return test::runProgram(lister(), {"-archs", path});
}

TEST(LipoTool, AgreesWithLlvmLipoOnThinAndUniversalFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {"x86_64", test::thinMachO({cpu::x86_64, 3}), {"x86_64"}},
      {"x86_64h", test::thinMachO({cpu::x86_64, 8}), {"x86_64h"}},
      {"arm64", test::thinMachO({cpu::arm64, 0}), {"arm64"}},
      {"arm64e with capability bits", test::thinMachO({cpu::arm64, 0x80000002}), {"arm64e"}},
      {"arm64_32", test::thinMachO({cpu::arm64_32, 1}, false), {"arm64_32"}},
      {"i386 big-endian", test::thinMachO({cpu::i386, 3}, false, true), {"i386"}},
      {"armv7", test::thinMachO({cpu::arm, 9}, false), {"armv7"}},
      {"armv7s", test::thinMachO({cpu::arm, 11}, false), {"armv7s"}},
      {"x86_64 big-endian with load commands", test::thinMachO({cpu::x86_64, 3}, true, true, 64),
       {"x86_64"}},
      {"universal", test::releaseExecutable(), {"x86_64", "arm64"}},
      {"universal, 64-bit table", test::universalMachO({{cpu::arm64, 0}, {cpu::x86_64, 3}}, true),
       {"arm64", "x86_64"}},
      {"universal of four",
       test::universalMachO({{cpu::i386, 3}, {cpu::x86_64, 3}, {cpu::arm64, 0}, {cpu::arm64, 2}}),
       {"i386", "x86_64", "arm64", "arm64e"}},
  };
  test::TempDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory / "exe";
    test::writeFile(path, c.bytes, 0755);
    const test::ProgramRun ours = listArchitectures(path);
    const test::ProgramRun llvm = test::runProgram("/usr/bin/llvm-lipo-14", {"-archs", path});
    EXPECT_EQ(ours.exitStatus, 0);
    EXPECT_EQ(llvm.exitStatus, 0) << llvm.standardError;
    EXPECT_EQ(words(ours.standardOutput), c.expected);
    EXPECT_EQ(words(llvm.standardOutput), c.expected);
    // Exactly one space between names and one line feed at the end.
    std::string line;
    for (const std::string& name : c.expected) line += (line.empty() ? "" : " ") + name;
    EXPECT_EQ(ours.standardOutput, line + "\n");
    EXPECT_EQ(ours.standardError, "");
  }
}

TEST(LipoTool, ReadsExecutablesLinkedByClang) {
  test::TempDirectory directory;
  test::writeFile(directory / "main.c", "void start(void) { for (;;) {} }\n");
  for (const char* target : {"arm64", "x86_64"}) {
    const test::ProgramRun compiled = test::runProgram(
        "/usr/bin/clang-14",
        {"-target", std::string(target) + "-apple-macos11", "-nostdlib", "-fuse-ld=lld",
         "-Wl,-e,_start", directory / "main.c", "-o", directory / target},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(compiled.exitStatus, 0) << compiled.standardError;
  }
  const test::ProgramRun joined = test::runProgram(
      "/usr/bin/llvm-lipo-14",
      {"-create", directory / "arm64", directory / "x86_64", "-output", directory / "universal"});
  ASSERT_EQ(joined.exitStatus, 0) << joined.standardError;
  for (const char* name : {"arm64", "x86_64", "universal"}) {
    SCOPED_TRACE(name);
    const test::ProgramRun llvm =
        test::runProgram("/usr/bin/llvm-lipo-14", {"-archs", directory / name});
    const test::ProgramRun ours = listArchitectures(directory / name);
    EXPECT_EQ(ours.exitStatus, 0);
    EXPECT_EQ(words(ours.standardOutput), words(llvm.standardOutput));
  }
}

TEST(LipoTool, PrintsNothingAndFailsForAnythingElse) {
  test::TempDirectory directory;
  std::string outside = test::universalMachO({{cpu::x86_64, 3}, {cpu::arm64, 0}});
  outside.resize(outside.size() - 1);  // the last slice now ends past the file
  std::string tooMany = test::universalMachO(std::vector<MachOSlice>(65, {cpu::arm64, 0}));
  std::string tableCut = test::releaseExecutable().substr(0, 8 + 20);  // one entry of two
  std::string announced = test::thinMachO({cpu::x86_64, 3}, true, false, 64);
  announced.resize(announced.size() - 1);  // load commands cut short
  std::string noSlices = test::universalMachO({});
  struct Case {
    const char* name;
    std::string bytes;
    bool llvmAgrees;  // llvm-lipo refuses it too
  } cases[] = {
      {"empty", "", true},
      {"a script", "#!/bin/sh\necho x86_64 arm64\n", true},
      {"half a header", test::thinMachO({cpu::x86_64, 3}).substr(0, 20), true},
      {"32-bit header cut", test::thinMachO({cpu::i386, 3}, false).substr(0, 27), true},
      {"load commands cut short", announced, true},
      {"a slice past the end", outside, true},
      {"a slice table cut short", tableCut, true},
      {"65 slices", tooMany, false},
      {"no slices", noSlices, false},
      {"little-endian universal magic", std::string("\xbe\xba\xfe\xca", 4) + std::string(60, '\0'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(directory / "exe", c.bytes, 0755);
    const test::ProgramRun ours = listArchitectures(directory / "exe");
    EXPECT_EQ(ours.exitStatus, 1);
    EXPECT_EQ(ours.standardOutput, "");
    EXPECT_EQ(ours.standardError, "");
    if (c.llvmAgrees) {
      EXPECT_NE(test::runProgram("/usr/bin/llvm-lipo-14", {"-archs", directory / "exe"}).exitStatus, 0);
    }
  }

  // Not regular files, and not through a final link; wrong argument lists.
  test::writeFile(directory / "good", test::releaseExecutable(), 0755);
  std::filesystem::create_symlink("good", directory / "link");
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0644), 0);
  for (const std::string& path : {directory / "link", directory / "fifo", directory.path(),
                                  directory / "missing"}) {
    SCOPED_TRACE(path);
    const test::ProgramRun ours = listArchitectures(path);
    EXPECT_EQ(ours.exitStatus, 1);
    EXPECT_EQ(ours.standardOutput, "");
  }
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-archs"}, {"-info", directory / "good"},
                                             {"-archs", directory / "good", "x"}}) {
    const test::ProgramRun ours = test::runProgram(lister(), arguments);
    EXPECT_EQ(ours.exitStatus, 1);
    EXPECT_EQ(ours.standardOutput, "");
  }
  EXPECT_EQ(listArchitectures(directory / "good").standardOutput, "x86_64 arm64\n");
}

TEST(LipoTool, NamesEveryArchitectureOfTheTable) {
  test::TempDirectory directory;
  test::writeFile(directory / "exe", test::universalMachO({{18, 0}, {cpu::arm, 6}, {cpu::x86_64, 4}}));
  EXPECT_EQ(listArchitectures(directory / "exe").standardOutput, "unknown arm x86_64\n");
}

}  // namespace
}  // namespace lw
