#include "standin/detached_signature.h"

#include <stdexcept>

namespace lw {
namespace {

bool hasSingleSha256Signer(CMS_ContentInfo* content) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(content);
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return false;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest,
                           nullptr);
  if (digest == nullptr) return false;
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
  return algorithm != nullptr && OBJ_obj2nid(algorithm) == NID_sha256;
}

[[noreturn]] void signingFailure(const char* step) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(step) + ": " + reason);
}

}  // namespace

std::optional<DetachedSignature> DetachedSignature::parse(std::string_view der) {
  openssl::ErrorQueueGuard clearErrors;
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  openssl::ContentInfo content(
      d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!content) return std::nullopt;
  if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return std::nullopt;  // bytes after the structure: not one signature
  if (OBJ_obj2nid(CMS_get0_type(content.get())) != NID_pkcs7_signed) return std::nullopt;
  if (CMS_is_detached(content.get()) != 1) return std::nullopt;
  if (OBJ_obj2nid(CMS_get0_eContentType(content.get())) != NID_pkcs7_data) return std::nullopt;
  if (!hasSingleSha256Signer(content.get())) return std::nullopt;

  DetachedSignature signature(std::move(content));
  signature.certificates_.reset(CMS_get1_certs(signature.content_.get()));
  if (!signature.certificates_) signature.certificates_.reset(sk_X509_new_null());
  if (!signature.certificates_) return std::nullopt;
  return signature;
}

bool DetachedSignature::verifies(std::string_view content) {
  openssl::ErrorQueueGuard clearErrors;
  signer_.reset();
  openssl::Bio data = openssl::readOnlyBio(content);
  if (!data) return false;
  // No store and no signer-chain check: this is integrity only; trust is judged
  // separately against the installation's anchors.
  if (CMS_verify(content_.get(), nullptr, nullptr, data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return false;
  openssl::BorrowedCertificateStack signers(CMS_get0_signers(content_.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return false;
  X509* signer = sk_X509_value(signers.get(), 0);
  if (X509_up_ref(signer) != 1) return false;
  signer_.reset(signer);
  return true;
}

std::string signDetached(std::string_view content, X509* signerCertificate, EVP_PKEY* key,
                         STACK_OF(X509) * intermediates) {
  openssl::ErrorQueueGuard clearErrors;
  constexpr unsigned flags = CMS_BINARY | CMS_DETACHED;
  openssl::ContentInfo signature(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  if (!signature) signingFailure("CMS_sign");
  if (X509_check_private_key(signerCertificate, key) != 1)
    signingFailure("the key does not belong to the signing certificate");
  if (CMS_add1_signer(signature.get(), signerCertificate, key, EVP_sha256(), flags) == nullptr)
    signingFailure("CMS_add1_signer");
  for (int i = 0; intermediates != nullptr && i < sk_X509_num(intermediates); ++i) {
    X509* certificate = sk_X509_value(intermediates, i);
    if (X509_cmp(certificate, signerCertificate) == 0) continue;  // carried already
    if (CMS_add1_cert(signature.get(), certificate) != 1) signingFailure("CMS_add1_cert");
  }
  openssl::Bio data = openssl::readOnlyBio(content);
  if (!data || CMS_final(signature.get(), data.get(), nullptr, flags) != 1)
    signingFailure("CMS_final");

  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(signature.get(), &der);
  if (length <= 0) signingFailure("i2d_CMS_ContentInfo");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace lw
