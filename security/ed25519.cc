// Ed25519 through OpenSSL 3's one-shot EVP_DigestSign/EVP_DigestVerify (Ed25519 hashes
// internally, so the digest is NULL and the message is passed whole). OpenSSL reports
// failures on its thread-local error queue; we clear it after every failure so nothing
// is left for a later caller to print.

#include "security/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace lw::Ed25519 {

struct PublicKey::Key {
  explicit Key(EVP_PKEY* key) : pkey(key) {}
  ~Key() { EVP_PKEY_free(pkey); }  // also wipes a private key's seed
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

namespace {

using Key = PublicKey::Key;

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

[[noreturn]] void libraryFailure() {
  ERR_clear_error();
  throw std::runtime_error("Ed25519");
}

std::shared_ptr<Key> loadKey(std::string_view raw, bool isPrivate) {
  if (raw.size() != keyLength) return nullptr;
  EVP_PKEY* pkey = isPrivate
      ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), raw.size())
      : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), raw.size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  return std::make_shared<Key>(pkey);
}

std::string rawPublicKey(const Key& key) {
  std::string raw(keyLength, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.pkey, reinterpret_cast<unsigned char*>(raw.data()),
                                  &length) != 1 ||
      length != keyLength)
    libraryFailure();
  return raw;
}

}  // namespace

std::optional<PublicKey> PublicKey::fromRaw(std::string_view raw) {
  auto key = loadKey(raw, false);
  if (!key) return std::nullopt;
  return PublicKey(std::move(key));
}

bool PublicKey::isValidSignature(std::string_view signature, std::string_view message) const {
  if (signature.size() != signatureLength) return false;
  DigestContext digest;
  if (digest.context == nullptr ||
      EVP_DigestVerifyInit(digest.context, nullptr, nullptr, nullptr, key_->pkey) != 1) {
    ERR_clear_error();
    return false;
  }
  // 1 is a valid signature; 0 a bad one; anything else an error, which is no better.
  const int result = EVP_DigestVerify(digest.context, bytesOf(signature), signature.size(),
                                      bytesOf(message), message.size());
  if (result != 1) ERR_clear_error();
  return result == 1;
}

std::string PublicKey::raw() const { return rawPublicKey(*key_); }

std::optional<PrivateKey> PrivateKey::fromSeed(std::string_view seed) {
  auto key = loadKey(seed, true);
  if (!key) return std::nullopt;
  return PrivateKey(std::move(key));
}

std::string PrivateKey::sign(std::string_view message) const {
  DigestContext digest;
  std::string signature(signatureLength, '\0');
  std::size_t length = signature.size();
  if (digest.context == nullptr ||
      EVP_DigestSignInit(digest.context, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(digest.context, reinterpret_cast<unsigned char*>(signature.data()),
                     &length, bytesOf(message), message.size()) != 1 ||
      length != signatureLength)
    libraryFailure();
  return signature;
}

std::string PrivateKey::publicKeyRaw() const { return rawPublicKey(*key_); }

}  // namespace lw::Ed25519
