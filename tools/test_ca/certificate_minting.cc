#include "tools/test_ca/certificate_minting.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace lw::test {
namespace {

[[noreturn]] void opensslFailure(const char* what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("test certificate minting: ") + what + ": " + reason);
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) opensslFailure("X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) opensslFailure("X509_add_ext");
}

// An extension known only by its OID, holding a DER NULL (05 00).
void addNullExtension(X509* certificate, const std::string& oid, bool critical) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  static const unsigned char derNull[] = {0x05, 0x00};
  X509_EXTENSION* extension = nullptr;
  if (object != nullptr && value != nullptr && ASN1_OCTET_STRING_set(value, derNull, 2) == 1)
    extension = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, value);
  const int added = extension != nullptr ? X509_add_ext(certificate, extension, -1) : 0;
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(object);
  if (!added) opensslFailure("marker extension");
}

// A random positive 64-bit serial: a client that caches by issuer and serial must not
// confuse two authorities minted by different test runs.
void setRandomSerial(X509* certificate) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) opensslFailure("RAND_bytes");
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (number == nullptr ||
      BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) == nullptr) {
    BN_free(number);
    opensslFailure("serial");
  }
  BN_free(number);
}

void addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1)
    opensslFailure("X509_NAME_add_entry_by_txt");
}

std::string memoryContents(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

MintedCertificate MintedCertificate::mint(const CertificateSpec& spec,
                                          const MintedCertificate* issuer) {
  MintedCertificate minted;
  minted.key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!minted.key_) opensslFailure("EVP_EC_gen");
  minted.certificate_.reset(X509_new(), X509_free);
  X509* certificate = minted.certificate_.get();
  if (certificate == nullptr) opensslFailure("X509_new");
  X509_set_version(certificate, 2);
  setRandomSerial(certificate);
  X509_gmtime_adj(X509_getm_notBefore(certificate), spec.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), spec.validToSeconds);
  X509_set_pubkey(certificate, minted.key_.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  addNameEntry(name, "O", "Lumenweaver Tests");
  for (const std::string& unit : spec.organizationalUnits) addNameEntry(name, "OU", unit);
  addNameEntry(name, "CN", spec.commonName);

  X509* issuerCertificate = issuer != nullptr ? issuer->certificate() : certificate;
  EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key() : minted.key_.get();
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  if (spec.authority) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
  }
  if (!spec.extendedKeyUsage.empty())
    addExtension(certificate, issuerCertificate, NID_ext_key_usage, spec.extendedKeyUsage);
  if (!spec.subjectAlternativeNames.empty())
    addExtension(certificate, issuerCertificate, NID_subject_alt_name,
                 spec.subjectAlternativeNames);
  addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  if (issuer != nullptr)
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  for (const std::string& oid : spec.nullExtensions)
    addNullExtension(certificate, oid, spec.nullExtensionsCritical);
  if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) opensslFailure("X509_sign");
  return minted;
}

std::string MintedCertificate::certificatePem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate()) != 1) opensslFailure("PEM_write_X509");
  return memoryContents(bio.get());
}

std::string MintedCertificate::keyPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    opensslFailure("PEM_write_PrivateKey");
  return memoryContents(bio.get());
}

}  // namespace lw::test
