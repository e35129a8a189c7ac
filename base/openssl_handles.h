#pragma once
// Owning handles for the OpenSSL objects of the code-signing stand-in, so that every
// object is freed on every path, and a guard that leaves OpenSSL's per-thread error
// queue empty when a check ends (a stale entry would otherwise be reported by the
// next, unrelated caller). Internal to platform/.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <memory>
#include <string>
#include <string_view>

namespace lw::openssl {

template <auto free>
struct Free {
  template <typename T>
  void operator()(T* object) const noexcept {
    free(object);
  }
};

inline void freeCertificateStack(STACK_OF(X509) * stack) noexcept {
  sk_X509_pop_free(stack, X509_free);
}
// A stack whose certificates belong to someone else: only the stack is freed.
inline void freeBorrowedStack(STACK_OF(X509) * stack) noexcept { sk_X509_free(stack); }

using Certificate = std::unique_ptr<X509, Free<X509_free>>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), Free<freeCertificateStack>>;
using BorrowedCertificateStack = std::unique_ptr<STACK_OF(X509), Free<freeBorrowedStack>>;
using Store = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using ContentInfo = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using ObjectIdentifier = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;

// Clears the calling thread's error queue when the scope ends, however it ends.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() noexcept = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// A read-only memory BIO over bytes that outlive it; null when OpenSSL cannot make one.
inline Bio readOnlyBio(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Everything written into a memory BIO so far.
inline std::string contentsOf(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(length));
}

// The dotted object identifier as an OpenSSL object, numeric form only (no names).
inline ObjectIdentifier objectIdentifier(const std::string& dotted) {
  return ObjectIdentifier(OBJ_txt2obj(dotted.c_str(), 1));
}

}  // namespace lw::openssl
