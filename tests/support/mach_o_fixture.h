#pragma once
// Mach-O executables written by hand: just the headers a lister reads, in any byte
// order, thin or universal. Small enough to build in every test.

#include <cstdint>
#include <string>
#include <vector>

namespace lw::test {

namespace cpu {
inline constexpr std::uint32_t i386 = 7;
inline constexpr std::uint32_t x86_64 = 0x01000007;
inline constexpr std::uint32_t arm = 12;
inline constexpr std::uint32_t arm64 = 0x0100000c;
inline constexpr std::uint32_t arm64_32 = 0x0200000c;
}  // namespace cpu

struct MachOSlice {
  std::uint32_t cpuType;
  std::uint32_t cpuSubtype;
};

// A thin executable: the header (64-bit unless is64 is false, little-endian unless
// bigEndian) followed by `loadCommandBytes` zero bytes that its sizeofcmds announces.
std::string thinMachO(MachOSlice slice, bool is64 = true, bool bigEndian = false,
                      std::uint32_t loadCommandBytes = 0);

// A universal file of thin slices, each aligned to 4096 bytes, with the 32-bit
// (0xcafebabe) or the 64-bit (0xcafebabf) slice table.
std::string universalMachO(const std::vector<MachOSlice>& slices, bool wideTable = false);

// A universal file written entry by entry, for files the tools must refuse: the slice
// table exactly as given (32- or 64-bit), then each content at its offset, the gaps
// filled with zeros.
struct UniversalEntry {
  MachOSlice cpu;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t alignment;
};
struct Placed {
  std::uint64_t offset;
  std::string bytes;
};
std::string universalMachO(const std::vector<UniversalEntry>& entries,
                           const std::vector<Placed>& contents, bool wideTable = false);

// What a release's main executable looks like: universal x86_64 + arm64.
std::string releaseExecutable();

}  // namespace lw::test
