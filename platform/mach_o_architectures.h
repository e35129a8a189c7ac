#pragma once
// The architectures of a Mach-O executable, read from its headers alone: a thin file
// (32- or 64-bit, either byte order) or a universal one (0xcafebabe, or 0xcafebabf with
// 64-bit offsets). What the architecture lister of the installation prints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace lw::MachO {

inline constexpr std::size_t maximumSlices = 64;
// The universal header with the largest slice table allowed; more is never read.
inline constexpr std::size_t maximumHeaderBytes = 8 + maximumSlices * 32;

// cputype 7 -> "i386", 0x01000007 -> "x86_64" (subtype 8: "x86_64h"), 12 -> "arm"
// (subtype 9: "armv7", 11: "armv7s"), 0x0100000c -> "arm64" (subtype 2: "arm64e"),
// 0x0200000c -> "arm64_32", anything else "unknown". The capability bits of the
// subtype (its top byte) are ignored.
std::string architectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype);

// The names of the slices in file order. `header` holds the first bytes of a file of
// fileSize bytes (all of it when shorter than maximumHeaderBytes). No value when it is
// not Mach-O, its headers are truncated (a thin file's load commands included), it
// has no slices or more than maximumSlices, or a slice lies outside the file.
std::optional<std::vector<std::string>> architectures(std::string_view header,
                                                      std::uint64_t fileSize);

// The same for the file at path, opened without following a final link; it must be a
// regular file. Only the headers are read. Throws std::system_error when it cannot be
// read (EINVAL: not a regular file).
std::optional<std::vector<std::string>> architecturesOfFile(FileSystem& fileSystem,
                                                            const std::string& path);

}  // namespace lw::MachO
