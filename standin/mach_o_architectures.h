#pragma once
// The architectures of a Mach-O executable, read from its headers alone: a thin file
// (32- or 64-bit, either byte order) or a universal one (0xcafebabe, or 0xcafebabf with
// 64-bit offsets) whose every slice is itself a thin Mach-O file. What the architecture
// lister of the installation prints. Anything it cannot explain has no value: it never
// names an architecture that the file does not hold code for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::MachO {

// From 43 slices on, the first eight bytes of a 0xcafebabe file read just as well as a
// Java class file; the system's tools then refuse it as a universal file, and so do we.
inline constexpr std::size_t maximumSlices = 42;
// The universal header with the largest slice table allowed; more is never read for it.
inline constexpr std::size_t maximumHeaderBytes = 8 + maximumSlices * 32;
// A slice's offset is a multiple of 2^align; larger alignments are refused.
inline constexpr std::uint32_t maximumAlignment = 15;
// The load commands of a thin file are walked in memory; more than this is refused.
inline constexpr std::uint64_t maximumLoadCommandBytes = 16u << 20;

// cputype 7 -> "i386", 0x01000007 -> "x86_64" (subtype 8: "x86_64h"), 12 -> "arm"
// (subtype 9: "armv7", 11: "armv7s"), 0x0100000c -> "arm64" (subtype 2: "arm64e"),
// 0x0200000c -> "arm64_32", anything else "unknown". The capability bits of the
// subtype (its top byte) are ignored.
std::string architectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype);

// Up to `length` bytes of the file from `offset`; fewer only where the file ends.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// The names of the slices in file-table order, for a file of fileSize bytes. No value
// unless every rule holds:
// - thin: a Mach-O magic, a whole header, a file type from 1 to 11, and load commands
//   that fit the file, each at least 8 bytes, a multiple of 4 (32-bit) or 8 (64-bit)
//   long, together inside the size the header announces;
// - universal: 1 to maximumSlices entries, each slice inside the file after the slice
//   table, its offset a multiple of its alignment (at most 2^15), no two slices
//   overlapping, no architecture (cputype and subtype, or printed name) twice, and
//   each slice a thin file as above within its own size whose cputype and subtype
//   (capability bits aside) are the entry's.
std::optional<std::vector<std::string>> architectures(const ReadAt& readAt,
                                                      std::uint64_t fileSize);
// The same for a file held whole in memory.
std::optional<std::vector<std::string>> architectures(std::string_view file);

// The same for the file at path, opened without following a final link; it must be a
// regular file. Only the headers are read. Throws std::system_error when it cannot be
// read (EINVAL: not a regular file).
std::optional<std::vector<std::string>> architecturesOfFile(const std::string& path);

}  // namespace lw::MachO
