#include "signing/private_key_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "base/utf8.h"
#include "security/base64.h"
#include "security/link_refusing_open.h"
#include "signing/offline_manifest_signing_error.h"

namespace lw {

Ed25519Seed::Ed25519Seed(std::string_view bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), std::min(bytes.size(), bytes_.size()));
}

Ed25519Seed::Ed25519Seed(Ed25519Seed&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

Ed25519Seed::~Ed25519Seed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

// The file's bytes are read into this one buffer and nowhere else, so wiping it at
// the end of the read removes every copy the reader made. One byte more than the cap
// tells an oversized file from one that is exactly at the cap.
class WipedReadBuffer {
 public:
  WipedReadBuffer() = default;
  WipedReadBuffer(const WipedReadBuffer&) = delete;
  WipedReadBuffer& operator=(const WipedReadBuffer&) = delete;
  ~WipedReadBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  // Reads to the end of the file or until the buffer is full.
  void fill(ReadableFile& file) {
    while (used_ < bytes_.size()) {
      std::size_t count = file.read(std::span(bytes_).subspan(used_));
      if (count == 0) break;
      used_ += count;
    }
  }
  std::size_t size() const noexcept { return used_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), used_};
  }

 private:
  std::array<std::byte, PrivateKeyFile::maximumBytes + 1> bytes_{};
  std::size_t used_ = 0;
};

// The text of the file trimmed at both ends, as a view into fileBytes; empty when
// the bytes are not valid UTF-8.
std::string_view trimmedText(std::string_view fileBytes) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  std::size_t position = 0;
  while (position < fileBytes.size()) {
    const std::size_t start = position;
    const auto codePoint = UTF8::nextCodePoint(fileBytes, position);
    if (!codePoint) return {};
    // White space and line breaks as the platform's text trimming knows them, so a key
    // file pasted from an editor or a mail (a trailing no-break space, a line
    // separator) stays readable exactly where the platform reads it.
    if (!UTF8::isWhiteSpace(*codePoint)) {
      if (first == std::string_view::npos) first = start;
      end = position;
    }
  }
  if (first == std::string_view::npos) return {};
  return fileBytes.substr(first, end - first);
}

}  // namespace

namespace PrivateKeyFile {

Ed25519Seed seedFromFileBytes(std::string_view fileBytes) {
  // Exactly 32 bytes are raw key material even when they happen to look like text:
  // 44 characters are the shortest base64 form, so the two never overlap.
  if (fileBytes.size() == Ed25519Seed::length) return Ed25519Seed(fileBytes);

  std::optional<std::string> decoded = Base64::decode(trimmedText(fileBytes));
  if (!decoded) raise(OfflineManifestSigningError::malformedPrivateKey);
  const bool isSeed = decoded->size() == Ed25519Seed::length;
  std::optional<Ed25519Seed> seed;
  if (isSeed) seed.emplace(*decoded);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!seed) raise(OfflineManifestSigningError::malformedPrivateKey);
  return std::move(*seed);
}

Ed25519Seed readSeed(Platform& platform, const std::string& path) {
  // A first look at the item itself keeps the open away from anything that is not a
  // regular file: opening a device or a terminal can have effects of its own. It can
  // only refuse; the checks that let a file through are made on the descriptor.
  if (platform.fileSystem.itemStatus(path).kind != FileKind::regular)
    raise(OfflineManifestSigningError::unsafePrivateKeyFile);

  // The key must be the file itself: a link there is refused, not followed.
  std::unique_ptr<ReadableFile> file = openForReadingRefusingLinks(
      platform.fileSystem, path, OfflineManifestSigningError::unsafePrivateKeyFile);
  const FileStatus status = file->status();
  const bool privateToOwner = (status.permissions & 077) == 0;
  if (status.kind != FileKind::regular || !privateToOwner ||
      status.ownerUserId != platform.system.effectiveUserId())
    raise(OfflineManifestSigningError::unsafePrivateKeyFile);

  WipedReadBuffer contents;
  contents.fill(*file);
  if (contents.size() > maximumBytes) raise(OfflineManifestSigningError::malformedPrivateKey);
  return seedFromFileBytes(contents.view());
}

}  // namespace PrivateKeyFile
}  // namespace lw
