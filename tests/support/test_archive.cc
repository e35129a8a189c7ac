#include "support/test_archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "support/temp_directory.h"

namespace lw::test {

namespace {

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

std::uint32_t narrow(std::uint64_t value) {
  if (value > 0xffffffffu) throw std::length_error("zip entry too large without Zip64");
  return static_cast<std::uint32_t>(value);
}

struct Payload {
  std::string bytes;  // as written into the archive
  std::uint32_t crc = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
};

Payload deflatedZeros(std::uint64_t count) {
  Payload payload;
  payload.method = 8;
  payload.uncompressedSize = count;
  const std::string zeros(1 << 20, '\0');
  z_stream stream{};
  // Raw deflate (negative window bits), as zip stores it.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  uLong crc = crc32(0, nullptr, 0);
  std::string chunk(1 << 16, '\0');
  std::uint64_t left = count;
  int result = Z_OK;
  do {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(take));
    left -= take;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      result = deflate(&stream, flush);
      payload.bytes.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  payload.crc = static_cast<std::uint32_t>(crc);
  return payload;
}

Payload payloadOf(const ZipEntry& entry) {
  if (entry.deflatedZeros > 0) return deflatedZeros(entry.deflatedZeros);
  Payload payload;
  payload.bytes = entry.data;
  payload.uncompressedSize = entry.data.size();
  payload.crc = static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(entry.data.data()),
            static_cast<uInt>(entry.data.size())));
  return payload;
}

// Fields shared by the local header and the central directory record, from "version
// needed" through the extra field's length.
void putCommonFields(std::string& out, const ZipEntry& entry, const Payload& payload,
                     std::size_t nameLength) {
  put16(out, 20);                          // version needed to extract: 2.0
  put16(out, entry.utf8Name ? 0x800 : 0);  // general purpose flags
  put16(out, payload.method);
  put16(out, 0);                                  // time 00:00:00
  put16(out, (44 << 9) | (1 << 5) | 1);           // date 2024-01-01
  put32(out, payload.crc);
  put32(out, narrow(payload.bytes.size()));
  put32(out, narrow(payload.uncompressedSize));
  put16(out, static_cast<std::uint32_t>(nameLength));
  put16(out, 0);  // extra field length
}

ZipEntry entry(std::string name, std::string data, std::uint32_t externalAttributes) {
  ZipEntry made;
  made.name = std::move(name);
  made.data = std::move(data);
  made.externalAttributes = externalAttributes;
  return made;
}

}  // namespace

namespace zip {

ZipEntry file(std::string name, std::string data, std::uint32_t permissions) {
  return entry(std::move(name), std::move(data), (S_IFREG | permissions) << 16);
}

ZipEntry directory(std::string name, std::uint32_t permissions) {
  return entry(std::move(name), "", ((S_IFDIR | permissions) << 16) | 0x10);
}

ZipEntry symbolicLink(std::string name, std::string target) {
  return entry(std::move(name), std::move(target), (S_IFLNK | 0777u) << 16);
}

ZipEntry special(std::string name, std::uint32_t typeBits) {
  return entry(std::move(name), "", (typeBits | 0644u) << 16);
}

ZipEntry windowsFile(std::string name, std::string data, std::uint8_t dosAttributes) {
  ZipEntry made = entry(std::move(name), std::move(data), dosAttributes);
  made.madeBy = msDosHost;
  return made;
}

ZipEntry windowsDirectory(std::string name) {
  ZipEntry made = entry(std::move(name), "", 0x10);
  made.madeBy = msDosHost;
  return made;
}

ZipEntry vmsSymbolicLink(std::string name, std::string target) {
  ZipEntry made = symbolicLink(std::move(name), std::move(target));
  made.madeBy = vmsHost;
  return made;
}

}  // namespace zip

std::string zipArchive(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string central;
  for (const ZipEntry& entry : entries) {
    const Payload payload = payloadOf(entry);
    const std::string& localName = entry.localName ? *entry.localName : entry.name;
    const std::uint32_t offset = narrow(archive.size());

    put32(archive, 0x04034b50);
    putCommonFields(archive, entry, payload, localName.size());
    archive += localName;
    archive += payload.bytes;

    put32(central, 0x02014b50);
    put16(central, (static_cast<std::uint32_t>(entry.madeBy) << 8) | 30);  // made by, 3.0
    putCommonFields(central, entry, payload, entry.name.size());
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number start
    put16(central, 0);  // internal attributes
    put32(central, entry.externalAttributes);
    put32(central, offset);
    central += entry.name;
  }
  const std::uint32_t centralOffset = narrow(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk of the central directory
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, narrow(central.size()));
  put32(archive, centralOffset);
  put16(archive, 0);  // comment length
  return archive;
}

void writeZipArchive(const std::string& path, const std::vector<ZipEntry>& entries) {
  writeFile(path, zipArchive(entries), 0600);
}

std::vector<ZipEntry> entriesOfTree(const std::string& parentDirectory, const std::string& name) {
  std::vector<ZipEntry> entries;
  const std::string path = parentDirectory + "/" + name;
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot lstat " + path);
  const std::uint32_t permissions = status.st_mode & 07777;
  if (S_ISLNK(status.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) throw std::runtime_error("cannot readlink " + path);
    target.resize(static_cast<std::size_t>(length));
    entries.push_back(zip::symbolicLink(name, target));
  } else if (S_ISREG(status.st_mode)) {
    entries.push_back(zip::file(name, readFile(path), permissions));
  } else if (S_ISDIR(status.st_mode)) {
    entries.push_back(zip::directory(name + "/", permissions));
    DIR* directory = ::opendir(path.c_str());
    if (!directory) throw std::runtime_error("cannot open " + path);
    std::vector<std::string> children;
    while (const dirent* child = ::readdir(directory)) {
      const std::string childName = child->d_name;
      if (childName != "." && childName != "..") children.push_back(childName);
    }
    ::closedir(directory);
    std::sort(children.begin(), children.end());
    for (const std::string& child : children)
      for (ZipEntry& entry : entriesOfTree(parentDirectory, name + "/" + child))
        entries.push_back(std::move(entry));
  } else {
    entries.push_back(zip::special(name, status.st_mode & S_IFMT));
  }
  return entries;
}

std::vector<ZipEntry> sampleBundleEntries() {
  return {zip::directory("Lumenweaver.app/"),
          zip::directory("Lumenweaver.app/Contents/"),
          zip::file("Lumenweaver.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n"),
          zip::directory("Lumenweaver.app/Contents/MacOS/"),
          zip::file("Lumenweaver.app/Contents/MacOS/Lumenweaver", "\xcf\xfa\xed\xfe", 0755)};
}

std::size_t offsetOf(std::string_view archive, std::string_view text) {
  const std::size_t offset = archive.find(text);
  if (offset == std::string_view::npos) throw std::runtime_error("text not in the archive");
  return offset;
}

}  // namespace lw::test
