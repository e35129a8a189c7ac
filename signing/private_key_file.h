#pragma once
// The offline Ed25519 key file: where the signing secret comes from, and the only
// place it is read. The file is opened once without following a final symbolic
// link, every check is made on that open descriptor and the key is read from it,
// so nothing can be swapped in between. Secret bytes live in wiped buffers only.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "signing/offline_manifest_signing_error.h"

namespace lw {

// A 32-byte Ed25519 seed that is wiped from memory when it goes away; it cannot be
// copied, and moving it wipes the source.
class Ed25519Seed {
 public:
  static constexpr std::size_t length = 32;

  explicit Ed25519Seed(std::string_view bytes) noexcept;  // expects exactly `length` bytes
  Ed25519Seed(Ed25519Seed&& other) noexcept;
  Ed25519Seed& operator=(Ed25519Seed&&) = delete;
  Ed25519Seed(const Ed25519Seed&) = delete;
  Ed25519Seed& operator=(const Ed25519Seed&) = delete;
  ~Ed25519Seed();

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  std::array<char, length> bytes_{};
};

namespace PrivateKeyFile {

// A key file is 32 raw bytes or their 44-character base64 with a line break or some
// white space around it; anything past this is not a key file.
inline constexpr std::size_t maximumBytes = 4096;

// Reads and checks the key file at path and returns its seed.
// - A symbolic link, a directory, a FIFO, a device or any other non-regular item, a
//   file with any group or other permission bit, or a file not owned by the effective
//   user: OfflineManifestSigningError::unsafePrivateKeyFile.
// - Contents that are not a key (see seedFromFileBytes) or larger than maximumBytes:
//   OfflineManifestSigningError::malformedPrivateKey.
// - A missing or unreadable file: the platform's std::system_error, unchanged.
// Reads nothing but the key file and writes nothing.
Ed25519Seed readSeed(Platform& platform, const std::string& path);

// The seed in the bytes of a key file: exactly 32 bytes are the seed whatever they
// hold; anything else is decoded as UTF-8 (invalid UTF-8 counts as empty text),
// trimmed of white space and line breaks at both ends and strictly base64-decoded to
// exactly 32 bytes. Otherwise OfflineManifestSigningError::malformedPrivateKey.
Ed25519Seed seedFromFileBytes(std::string_view fileBytes);

}  // namespace PrivateKeyFile
}  // namespace lw
