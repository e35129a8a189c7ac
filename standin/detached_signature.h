#pragma once
// A detached CMS SignedData over some bytes (the seal's CodeSignature and the
// notarization ticket), as `openssl cms -sign -binary -md sha256 -outform DER` writes
// it: one signer, SHA-256, the signer's certificate and the intermediates carried
// inside. Internal to platform/.

#include <optional>
#include <string>
#include <string_view>

#include "base/openssl_handles.h"

namespace lw {

class DetachedSignature {
 public:
  // The DER bytes as a detached SignedData of plain data with exactly one signer whose
  // digest is SHA-256; no value for anything else, including trailing bytes.
  static std::optional<DetachedSignature> parse(std::string_view der);

  // Integrity, not trust: the signature verifies over content with the signer
  // certificate it carries (a self-signed signer passes). On success signer() is set.
  bool verifies(std::string_view content);

  // The signer's certificate, once verifies() has succeeded; owned by this object.
  X509* signer() const { return signer_.get(); }
  // Every certificate the signature carries (the signer's among them); owned here.
  STACK_OF(X509) * certificates() const { return certificates_.get(); }

 private:
  explicit DetachedSignature(openssl::ContentInfo content) : content_(std::move(content)) {}
  openssl::ContentInfo content_;
  openssl::CertificateStack certificates_;
  openssl::Certificate signer_;
};

// Signs content as above: detached, binary, SHA-256, carrying signerCertificate and
// every certificate of `intermediates` (may be null). Throws std::runtime_error when
// OpenSSL refuses (for one, a key that does not belong to the certificate).
std::string signDetached(std::string_view content, X509* signerCertificate, EVP_PKEY* key,
                         STACK_OF(X509) * intermediates);

}  // namespace lw
