// Strict standard base64 through libsodium. The decoder must accept exactly what the
// encoder writes and nothing else: a signed envelope that decodes the same bytes from
// two different texts would let its text be altered without touching the signature.

#include "security/base64.h"

#include <sodium.h>

#include <cstddef>
#include <string>

namespace lw::Base64 {

std::string encode(std::string_view bytes) {
  const std::size_t encodedLength =
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(encodedLength, '\0');  // includes libsodium's terminating NUL
  sodium_bin2base64(text.data(), text.size(),
                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(encodedLength - 1);
  return text;
}

namespace {

// Key files are decoded here too, so no copy of the text or of the bytes this makes is
// left behind on the heap: what is handed back is the caller's to wipe, everything else
// is wiped before it is freed.
void wipe(std::string& buffer) noexcept { sodium_memzero(buffer.data(), buffer.size()); }

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  // Padded text comes in whole quads; anything else cannot be the encoder's output.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t decodedLength = 0;
  // ignore = NULL refuses every character outside the alphabet (white space, line
  // breaks); b64_end = NULL refuses text left over after the padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                        text.data(), text.size(), nullptr, &decodedLength, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    wipe(bytes);
    return std::nullopt;
  }
  // libsodium wrote decodedLength bytes, the rest is still zero: the wipes below, of
  // size() bytes, cover every decoded byte.
  bytes.resize(decodedLength);
  // libsodium already refuses non-zero trailing bits and wrong padding; comparing with
  // a fresh encoding makes the one-text-per-value property hold whatever it accepts.
  std::string reencoded = encode(bytes);
  const bool canonical = reencoded == text;
  wipe(reencoded);
  if (!canonical) {
    wipe(bytes);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace lw::Base64
