#include "platform/mach_o_architectures.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>

namespace lw::MachO {
namespace {

constexpr std::uint32_t universalMagic = 0xcafebabe;
constexpr std::uint32_t universal64Magic = 0xcafebabf;
constexpr std::uint32_t thinMagic = 0xfeedface;
constexpr std::uint32_t thin64Magic = 0xfeedfacf;
constexpr std::size_t thinHeaderBytes = 28;
constexpr std::size_t thin64HeaderBytes = 32;
constexpr std::size_t sliceEntryBytes = 20;
constexpr std::size_t slice64EntryBytes = 32;

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint64_t bigEndian64(std::string_view bytes, std::size_t at) {
  return std::uint64_t{bigEndian32(bytes, at)} << 32 | bigEndian32(bytes, at + 4);
}
std::uint32_t byteSwapped(std::uint32_t value) {
  return (value >> 24) | (value >> 8 & 0xff00) | (value << 8 & 0xff0000) | (value << 24);
}

std::optional<std::vector<std::string>> thinArchitecture(std::string_view header,
                                                         std::uint64_t fileSize) {
  const std::uint32_t magic = bigEndian32(header, 0);
  const bool swapped = magic == byteSwapped(thinMagic) || magic == byteSwapped(thin64Magic);
  const std::uint32_t native = swapped ? byteSwapped(magic) : magic;
  if (native != thinMagic && native != thin64Magic) return std::nullopt;
  const std::size_t headerBytes = native == thin64Magic ? thin64HeaderBytes : thinHeaderBytes;
  if (header.size() < headerBytes) return std::nullopt;
  // Fields in the file's own byte order: the big-endian reading, swapped for a
  // little-endian file.
  auto field = [&](std::size_t at) {
    const std::uint32_t value = bigEndian32(header, at);
    return swapped ? byteSwapped(value) : value;
  };
  const std::uint64_t loadCommandBytes = field(20);
  if (fileSize < headerBytes + loadCommandBytes) return std::nullopt;
  return std::vector<std::string>{architectureName(field(4), field(8))};
}

std::optional<std::vector<std::string>> universalArchitectures(std::string_view header,
                                                               std::uint64_t fileSize) {
  const bool wide = bigEndian32(header, 0) == universal64Magic;
  const std::uint32_t count = bigEndian32(header, 4);
  if (count == 0 || count > maximumSlices) return std::nullopt;
  const std::size_t entryBytes = wide ? slice64EntryBytes : sliceEntryBytes;
  const std::size_t tableEnd = 8 + count * entryBytes;
  if (header.size() < tableEnd || fileSize < tableEnd) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t entry = 8; entry < tableEnd; entry += entryBytes) {
    const std::uint64_t offset = wide ? bigEndian64(header, entry + 8) : bigEndian32(header, entry + 8);
    const std::uint64_t size = wide ? bigEndian64(header, entry + 16) : bigEndian32(header, entry + 12);
    if (offset < tableEnd || offset > fileSize || size > fileSize - offset) return std::nullopt;
    names.push_back(architectureName(bigEndian32(header, entry), bigEndian32(header, entry + 4)));
  }
  return names;
}

}  // namespace

std::string architectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype) {
  const std::uint32_t subtype = cpuSubtype & 0x00ffffff;
  switch (cpuType) {
    case 7: return "i386";
    case 0x01000007: return subtype == 8 ? "x86_64h" : "x86_64";
    case 12: return subtype == 9 ? "armv7" : subtype == 11 ? "armv7s" : "arm";
    case 0x0100000c: return subtype == 2 ? "arm64e" : "arm64";
    case 0x0200000c: return "arm64_32";
    default: return "unknown";
  }
}

std::optional<std::vector<std::string>> architectures(std::string_view header,
                                                      std::uint64_t fileSize) {
  if (header.size() < 8 || header.size() > fileSize) return std::nullopt;
  const std::uint32_t magic = bigEndian32(header, 0);
  if (magic == universalMagic || magic == universal64Magic)
    return universalArchitectures(header, fileSize);
  return thinArchitecture(header, fileSize);
}

std::optional<std::vector<std::string>> architecturesOfFile(FileSystem& fileSystem,
                                                            const std::string& path) {
  std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::no);
  const FileStatus status = file->status();
  if (status.kind != FileKind::regular || status.size < 0)
    throw std::system_error(EINVAL, std::generic_category());
  std::array<std::byte, maximumHeaderBytes> buffer;
  std::size_t used = 0;
  while (used < buffer.size()) {
    const std::size_t count = file->read(std::span(buffer).subspan(used));
    if (count == 0) break;
    used += count;
  }
  // The size is fstat's, but never less than what was actually read.
  const std::uint64_t size = std::max<std::uint64_t>(static_cast<std::uint64_t>(status.size), used);
  return architectures(std::string_view(reinterpret_cast<const char*>(buffer.data()), used), size);
}

}  // namespace lw::MachO
