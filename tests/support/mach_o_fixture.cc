#include "support/mach_o_fixture.h"

namespace lw::test {
namespace {

constexpr std::uint32_t executableFileType = 2;
constexpr std::size_t sliceAlignment = 4096;

void append32(std::string& bytes, std::uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    bytes += static_cast<char>(value >> shift & 0xff);
  }
}

}  // namespace

std::string thinMachO(MachOSlice slice, bool is64, bool bigEndian, std::uint32_t loadCommandBytes) {
  std::string bytes;
  append32(bytes, is64 ? 0xfeedfacf : 0xfeedface, bigEndian);
  append32(bytes, slice.cpuType, bigEndian);
  append32(bytes, slice.cpuSubtype, bigEndian);
  append32(bytes, executableFileType, bigEndian);
  append32(bytes, 0, bigEndian);  // ncmds
  append32(bytes, loadCommandBytes, bigEndian);
  append32(bytes, 0, bigEndian);  // flags
  if (is64) append32(bytes, 0, bigEndian);  // reserved
  bytes.append(loadCommandBytes, '\0');
  return bytes;
}

std::string universalMachO(const std::vector<MachOSlice>& slices, bool wideTable) {
  std::vector<std::string> thin;
  for (const MachOSlice& slice : slices) thin.push_back(thinMachO(slice));
  std::string table;
  append32(table, wideTable ? 0xcafebabf : 0xcafebabe, true);
  append32(table, static_cast<std::uint32_t>(slices.size()), true);
  std::size_t offset = sliceAlignment;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    append32(table, slices[i].cpuType, true);
    append32(table, slices[i].cpuSubtype, true);
    if (wideTable) append32(table, 0, true);
    append32(table, static_cast<std::uint32_t>(offset), true);
    if (wideTable) append32(table, 0, true);
    append32(table, static_cast<std::uint32_t>(thin[i].size()), true);
    append32(table, 12, true);  // alignment 2^12
    if (wideTable) append32(table, 0, true);  // reserved
    offset += sliceAlignment;
  }
  std::string bytes = table;
  for (const std::string& slice : thin) {
    bytes.resize((bytes.size() + sliceAlignment - 1) / sliceAlignment * sliceAlignment, '\0');
    bytes += slice;
  }
  return bytes;
}

std::string universalMachO(const std::vector<UniversalEntry>& entries,
                           const std::vector<Placed>& contents, bool wideTable) {
  std::string bytes;
  append32(bytes, wideTable ? 0xcafebabf : 0xcafebabe, true);
  append32(bytes, static_cast<std::uint32_t>(entries.size()), true);
  auto appendWord = [&](std::uint64_t value) {
    if (wideTable) append32(bytes, static_cast<std::uint32_t>(value >> 32), true);
    append32(bytes, static_cast<std::uint32_t>(value), true);
  };
  for (const UniversalEntry& entry : entries) {
    append32(bytes, entry.cpu.cpuType, true);
    append32(bytes, entry.cpu.cpuSubtype, true);
    appendWord(entry.offset);
    appendWord(entry.size);
    append32(bytes, entry.alignment, true);
    if (wideTable) append32(bytes, 0, true);  // reserved
  }
  for (const Placed& placed : contents) {
    if (bytes.size() < placed.offset + placed.bytes.size())
      bytes.resize(placed.offset + placed.bytes.size(), '\0');
    bytes.replace(placed.offset, placed.bytes.size(), placed.bytes);
  }
  return bytes;
}

std::string releaseExecutable() {
  return universalMachO({{cpu::x86_64, 3}, {cpu::arm64, 0}});
}

}  // namespace lw::test
