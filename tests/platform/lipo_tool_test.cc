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

// Sets the little-endian word at `at` of a thin header written by thinMachO.
std::string patched(std::string bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

// A thin arm64 file with one load command of 16 bytes, of a kind no tool looks into.
std::string armWithCommand() {
  std::string bytes = test::thinMachO({cpu::arm64, 0}, true, false, 16);
  return patched(patched(patched(bytes, 16, 1), 32, 0x99), 36, 16);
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
      {"slices out of file order, big-endian, aligned to 2^15, with load commands",
       test::universalMachO({{{cpu::arm64, 0}, 65536, 48, 15}, {{cpu::x86_64, 3}, 32768, 32, 15}},
                            {{32768, test::thinMachO({cpu::x86_64, 3}, true, true)},
                             {65536, armWithCommand()}}),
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
  const std::string x86 = test::thinMachO({cpu::x86_64, 3});
  const std::string arm = test::thinMachO({cpu::arm64, 0});
  // The release's two slices at 4096 and 8192, aligned to 2^12, with one thing changed.
  auto release = [&](test::UniversalEntry second, std::string secondBytes) {
    return test::universalMachO({{{cpu::x86_64, 3}, 4096, x86.size(), 12}, second},
                                {{4096, x86}, {second.offset, std::move(secondBytes)}});
  };
  const test::UniversalEntry armEntry{{cpu::arm64, 0}, 8192, arm.size(), 12};
  auto armAt = [&](std::uint64_t offset, std::uint64_t size, std::uint32_t alignment) {
    return test::UniversalEntry{{cpu::arm64, 0}, offset, size, alignment};
  };

  std::string outside = test::universalMachO({{cpu::x86_64, 3}, {cpu::arm64, 0}});
  outside.resize(outside.size() - 1);  // the last slice now ends past the file
  std::string tableCut = test::releaseExecutable().substr(0, 8 + 20);  // one entry of two
  std::string announced = test::thinMachO({cpu::x86_64, 3}, true, false, 64);
  announced.resize(announced.size() - 1);  // load commands cut short
  std::vector<MachOSlice> many;
  for (std::uint32_t type = 100; type < 143; ++type) many.push_back({type, 0});
  const std::string oddCommand = patched(armWithCommand(), 36, 12);  // cmdsize 12

  struct Case {
    const char* name;
    std::string bytes;
    bool llvmAccepts;  // where llvm-lipo lists it, the comment says why we still refuse
  } cases[] = {
      {"empty", "", false},
      {"a script", "#!/bin/sh\necho x86_64 arm64\n", false},
      {"half a header", test::thinMachO({cpu::x86_64, 3}).substr(0, 20), false},
      {"32-bit header cut", test::thinMachO({cpu::i386, 3}, false).substr(0, 27), false},
      {"load commands cut short", announced, false},
      {"one load command announced, none there", patched(arm, 16, 1), false},
      {"a load command of 12 bytes in a 64-bit file", oddCommand, false},
      {"file type 0", patched(arm, 12, 0), false},
      {"a slice past the end", outside, false},
      {"a slice table cut short", tableCut, false},
      {"no slices", test::universalMachO({}), false},
      {"43 slices (reads as a Java class file)", test::universalMachO(many), false},
      {"little-endian universal magic", std::string("\xbe\xba\xfe\xca", 4) + std::string(60, '\0'),
       false},
      {"overlapping slices",
       test::universalMachO({{{cpu::x86_64, 3}, 4096, 8192, 12}, armEntry},
                            {{4096, x86}, {8192, arm}, {16384, "x"}}),
       false},
      {"the same architecture twice", release({{cpu::x86_64, 3}, 8192, x86.size(), 12}, x86),
       false},
      {"a zero-size slice", release(armAt(8192, 0, 12), arm), false},
      {"an offset off its alignment", release(armAt(8200, arm.size(), 12), arm), false},
      {"an alignment of 2^16", release(armAt(65536, arm.size(), 16), arm), false},
      {"an alignment of 2^31", release(armAt(8192, arm.size(), 31), arm), false},
      {"a slice inside the slice table", release(armAt(28, arm.size(), 2), arm), false},
      {"a slice that holds no Mach-O", release(armEntry, std::string(arm.size(), '\0')), false},
      {"a slice that is itself universal",
       release(armAt(8192, 4096 + arm.size(), 12), test::universalMachO({{cpu::arm64, 0}})), false},
      {"a slice of another CPU than its entry", release(armEntry, x86), false},
      {"a slice too small for its header", release(armAt(8192, 20, 12), arm), false},
      {"load commands past the slice's end",
       release(armAt(8192, arm.size() + 8, 12), test::thinMachO({cpu::arm64, 0}, true, false, 64)),
       false},
      // llvm-lipo checks only the cputype of a slice's header and prints the header's
      // subtype: this file claims arm64 and holds arm64e.
      {"a slice of another subtype than its entry", release(armEntry, test::thinMachO({cpu::arm64, 2})),
       true},
      // llvm-lipo skips the header check for an entry of cputype 0.
      {"an entry of cputype 0", release({{0, 0}, 8192, arm.size(), 12}, arm), true},
      // Two subtypes under one printed name: the list would name x86_64 twice.
      {"x86_64 twice under two subtypes",
       release({{cpu::x86_64, 4}, 8192, x86.size(), 12}, test::thinMachO({cpu::x86_64, 4})), true},
      // Inside a universal file llvm-lipo takes any file type; a thin file of type 0 it
      // refuses ("file type 0" above), and so do we wherever it is.
      {"a slice of file type 0", release(armEntry, patched(arm, 12, 0)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(directory / "exe", c.bytes, 0755);
    const test::ProgramRun ours = listArchitectures(directory / "exe");
    EXPECT_EQ(ours.exitStatus, 1);
    EXPECT_EQ(ours.standardOutput, "");
    EXPECT_EQ(ours.standardError, "");
    const test::ProgramRun llvm = test::runProgram("/usr/bin/llvm-lipo-14", {"-archs", directory / "exe"});
    EXPECT_EQ(llvm.exitStatus == 0, c.llvmAccepts) << llvm.standardError;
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
