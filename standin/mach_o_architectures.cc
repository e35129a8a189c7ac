#include "standin/mach_o_architectures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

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
constexpr std::uint32_t subtypeCapabilityBits = 0xff000000;
// MH_OBJECT .. MH_KEXT_BUNDLE: the file types the system's tools recognise.
constexpr std::uint32_t firstFileType = 1;
constexpr std::uint32_t lastFileType = 11;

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

struct CpuIdentity {
  std::uint32_t type;
  std::uint32_t subtype;
};

// The thin Mach-O file of `size` bytes starting at `start`: its CPU, when its header
// and load commands hold together inside those bytes.
std::optional<CpuIdentity> thinFile(const ReadAt& readAt, std::uint64_t start, std::uint64_t size) {
  const std::string header = readAt(start, thin64HeaderBytes);
  if (header.size() < 4 || size < 4) return std::nullopt;
  const std::uint32_t magic = bigEndian32(header, 0);
  const bool swapped = magic == byteSwapped(thinMagic) || magic == byteSwapped(thin64Magic);
  const std::uint32_t native = swapped ? byteSwapped(magic) : magic;
  if (native != thinMagic && native != thin64Magic) return std::nullopt;
  const bool wide = native == thin64Magic;
  const std::size_t headerBytes = wide ? thin64HeaderBytes : thinHeaderBytes;
  if (header.size() < headerBytes || size < headerBytes) return std::nullopt;
  // Fields in the file's own byte order: the big-endian reading, swapped for a
  // little-endian file.
  auto field = [&](std::string_view bytes, std::size_t at) {
    const std::uint32_t value = bigEndian32(bytes, at);
    return swapped ? byteSwapped(value) : value;
  };
  const std::uint32_t fileType = field(header, 12);
  if (fileType < firstFileType || fileType > lastFileType) return std::nullopt;

  const std::uint32_t commandCount = field(header, 16);
  const std::uint64_t commandBytes = field(header, 20);
  if (commandBytes > size - headerBytes || commandBytes > maximumLoadCommandBytes ||
      commandCount > commandBytes / 8)
    return std::nullopt;
  const std::string commands = readAt(start + headerBytes, static_cast<std::size_t>(commandBytes));
  if (commands.size() != commandBytes) return std::nullopt;
  // Each command names its own size: the chain must step through the announced bytes
  // in whole, aligned commands, or the header describes something else than the file.
  const std::uint64_t alignment = wide ? 8 : 4;
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    if (commandBytes - at < 8) return std::nullopt;
    const std::uint32_t commandSize = field(commands, static_cast<std::size_t>(at + 4));
    if (commandSize < 8 || commandSize % alignment != 0 || commandSize > commandBytes - at)
      return std::nullopt;
    at += commandSize;
  }
  return CpuIdentity{field(header, 4), field(header, 8)};
}

struct SliceEntry {
  CpuIdentity cpu;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t alignment;
};

std::optional<std::vector<std::string>> universalFile(const ReadAt& readAt, std::uint64_t fileSize,
                                                      bool wide, std::uint32_t count) {
  if (count == 0 || count > maximumSlices) return std::nullopt;
  const std::size_t entryBytes = wide ? slice64EntryBytes : sliceEntryBytes;
  const std::size_t tableEnd = 8 + count * entryBytes;
  const std::string table = readAt(0, tableEnd);
  if (table.size() < tableEnd) return std::nullopt;

  std::vector<SliceEntry> slices;
  for (std::size_t entry = 8; entry < tableEnd; entry += entryBytes) {
    SliceEntry slice{{bigEndian32(table, entry), bigEndian32(table, entry + 4)},
                     wide ? bigEndian64(table, entry + 8) : bigEndian32(table, entry + 8),
                     wide ? bigEndian64(table, entry + 16) : bigEndian32(table, entry + 12),
                     bigEndian32(table, entry + (wide ? 24 : 16))};
    if (slice.offset < tableEnd || slice.offset > fileSize || slice.size == 0 ||
        slice.size > fileSize - slice.offset)
      return std::nullopt;
    if (slice.alignment > maximumAlignment || slice.offset % (std::uint64_t{1} << slice.alignment) != 0)
      return std::nullopt;
    slices.push_back(slice);
  }

  std::set<std::pair<std::uint32_t, std::uint32_t>> cpus;
  std::set<std::string> seenNames;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const SliceEntry& slice = slices[i];
    for (std::size_t j = 0; j < i; ++j) {
      const SliceEntry& other = slices[j];
      if (slice.offset < other.offset + other.size && other.offset < slice.offset + slice.size)
        return std::nullopt;
    }
    const std::uint32_t subtype = slice.cpu.subtype & ~subtypeCapabilityBits;
    std::string name = architectureName(slice.cpu.type, slice.cpu.subtype);
    if (!cpus.insert({slice.cpu.type, subtype}).second || !seenNames.insert(name).second)
      return std::nullopt;
    // The entry only claims an architecture; the slice's own header must hold it.
    const auto thin = thinFile(readAt, slice.offset, slice.size);
    if (!thin || thin->type != slice.cpu.type ||
        (thin->subtype & ~subtypeCapabilityBits) != subtype)
      return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::string architectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype) {
  const std::uint32_t subtype = cpuSubtype & ~subtypeCapabilityBits;
  switch (cpuType) {
    case 7: return "i386";
    case 0x01000007: return subtype == 8 ? "x86_64h" : "x86_64";
    case 12: return subtype == 9 ? "armv7" : subtype == 11 ? "armv7s" : "arm";
    case 0x0100000c: return subtype == 2 ? "arm64e" : "arm64";
    case 0x0200000c: return "arm64_32";
    default: return "unknown";
  }
}

std::optional<std::vector<std::string>> architectures(const ReadAt& readAt,
                                                      std::uint64_t fileSize) {
  const std::string start = readAt(0, 8);
  if (start.size() < 8 || fileSize < 8) return std::nullopt;
  const std::uint32_t magic = bigEndian32(start, 0);
  if (magic == universalMagic || magic == universal64Magic)
    return universalFile(readAt, fileSize, magic == universal64Magic, bigEndian32(start, 4));
  const auto thin = thinFile(readAt, 0, fileSize);
  if (!thin) return std::nullopt;
  return std::vector<std::string>{architectureName(thin->type, thin->subtype)};
}

std::optional<std::vector<std::string>> architectures(std::string_view file) {
  const ReadAt readAt = [file](std::uint64_t offset, std::size_t length) {
    if (offset >= file.size()) return std::string();
    return std::string(file.substr(static_cast<std::size_t>(offset), length));
  };
  return architectures(readAt, file.size());
}

std::optional<std::vector<std::string>> architecturesOfFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat refuses it.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category());
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(status.st_mode) || status.st_size < 0)
    throw std::system_error(EINVAL, std::generic_category());

  const ReadAt readAt = [descriptor](std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t used = 0;
    while (used < length) {
      const ssize_t count = ::pread(descriptor, bytes.data() + used, length - used,
                                    static_cast<off_t>(offset + used));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw std::system_error(errno, std::generic_category());
      if (count == 0) break;
      used += static_cast<std::size_t>(count);
    }
    bytes.resize(used);
    return bytes;
  };
  return architectures(readAt, static_cast<std::uint64_t>(status.st_size));
}

}  // namespace lw::MachO
