#pragma once
// Ed25519 (RFC 8032) over raw 32-byte keys and 64-byte signatures. Callers check
// lengths before loading keys or checking signatures.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::Ed25519 {

inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t signatureLength = 64;

class PublicKey {
 public:
  // No value when the library refuses the bytes (a wrong length, in practice).
  static std::optional<PublicKey> fromRaw(std::string_view raw);
  // RFC 8032 verification of signature over message; false is not an error.
  bool isValidSignature(std::string_view signature, std::string_view message) const;
  std::string raw() const;

  struct Key;  // opaque library key
 private:
  explicit PublicKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

class PrivateKey {
 public:
  // From the 32-byte RFC 8032 seed; no value when refused. The library copy of the
  // seed is freed (and wiped by the library) with the key.
  static std::optional<PrivateKey> fromSeed(std::string_view seed);
  // The 64-byte signature; throws std::runtime_error if the library fails.
  std::string sign(std::string_view message) const;
  std::string publicKeyRaw() const;

 private:
  explicit PrivateKey(std::shared_ptr<PublicKey::Key> key) : key_(std::move(key)) {}
  std::shared_ptr<PublicKey::Key> key_;
};

}  // namespace lw::Ed25519
