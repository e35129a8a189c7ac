#pragma once
// Zip archives written byte by byte for tests, so that a test controls every field a
// hostile archive could abuse: raw names, a local-header name that differs from the
// central directory's, the "made by" host, the external attributes (Unix mode and DOS
// bits), duplicate entries, and highly compressed zeros. Entries are stored, except
// deflatedZeros ones. No Zip64: every size must stay below 4 GiB.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {

struct ZipEntry {
  std::string name;  // the central directory's name, raw bytes
  std::string data;  // the stored content; a link's content is its target
  // High 16 bits: the Unix st_mode (type and permissions); low byte: DOS attributes.
  std::uint32_t externalAttributes = 0;
  std::uint8_t madeBy = 3;  // host system: 0 MS-DOS, 2 VMS, 3 Unix
  // Marks the name as UTF-8 (general purpose flag bit 11).
  bool utf8Name = true;
  // The local header's name when it differs from the central directory's.
  std::optional<std::string> localName;
  // When non-zero, the content is this many zero bytes, deflated (data is ignored).
  std::uint64_t deflatedZeros = 0;
};

namespace zip {
inline constexpr std::uint8_t msDosHost = 0;
inline constexpr std::uint8_t vmsHost = 2;
inline constexpr std::uint8_t unixHost = 3;

ZipEntry file(std::string name, std::string data = "x", std::uint32_t permissions = 0644);
ZipEntry directory(std::string name, std::uint32_t permissions = 0755);  // name ends in "/"
ZipEntry symbolicLink(std::string name, std::string target);
// A FIFO, device or socket: typeBits is S_IFIFO, S_IFCHR, S_IFBLK or S_IFSOCK.
ZipEntry special(std::string name, std::uint32_t typeBits);
// As written on Windows: no Unix mode, DOS attributes only (0x10 directory, 0x20 archive,
// 0x01 read-only).
ZipEntry windowsFile(std::string name, std::string data = "x", std::uint8_t dosAttributes = 0x20);
ZipEntry windowsDirectory(std::string name);
// Made by a VMS host but carrying a Unix link mode, which the extractor still honours.
ZipEntry vmsSymbolicLink(std::string name, std::string target);
}  // namespace zip

std::string zipArchive(const std::vector<ZipEntry>& entries);
void writeZipArchive(const std::string& path, const std::vector<ZipEntry>& entries);

// Entries for the tree at parentDirectory/name, as an archiver on Unix writes them:
// directories (with "/") before their contents, names sorted, Unix modes, links as
// links. Names are relative to parentDirectory, so they begin with name.
std::vector<ZipEntry> entriesOfTree(const std::string& parentDirectory, const std::string& name);

// A small, well-formed application bundle: the directory Lumenweaver.app/, its
// Contents/, Contents/Info.plist, Contents/MacOS/ and Contents/MacOS/Lumenweaver.
std::vector<ZipEntry> sampleBundleEntries();

// The byte offset of the first occurrence of `text` in `archive`, for tests that damage
// a specific field; aborts the test when it is missing.
std::size_t offsetOf(std::string_view archive, std::string_view text);

}  // namespace lw::test
