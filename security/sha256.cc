// SHA-256 through OpenSSL's EVP interface, which picks the CPU's SHA extensions when
// present. Failures of the library here mean a broken installation, not bad input.

#include "security/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace lw {

struct Sha256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

namespace {

[[noreturn]] void libraryFailure() {
  ERR_clear_error();  // never leave OpenSSL's queue for someone to print
  throw std::runtime_error("SHA-256");
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->context == nullptr ||
      EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1)
    libraryFailure();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* bytes, std::size_t count) {
  if (count == 0) return;
  if (EVP_DigestUpdate(context_->context, bytes, count) != 1) libraryFailure();
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 ||
      length != digest.size())
    libraryFailure();
  // Leave the object ready for a new message rather than in a finalised state that
  // OpenSSL would refuse to update.
  if (EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) libraryFailure();
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::string Sha256::hexOf(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

}  // namespace lw
