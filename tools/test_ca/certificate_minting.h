#pragma once
// Throwaway X.509 certificates minted at test time: P-256 keys, random serials,
// subject "O=Lumenweaver Tests, [OU=...,] CN=...". Used for the TLS test authority and
// the code-signing and notary chains.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace lw::test {

struct CertificateSpec {
  std::string commonName;
  std::vector<std::string> organizationalUnits;  // in subject order
  bool authority = false;  // CA:TRUE with keyCertSign, else CA:FALSE with digitalSignature
  std::string extendedKeyUsage;         // e.g. "codeSigning", "serverAuth"; empty: none
  std::string subjectAlternativeNames;  // e.g. "IP:127.0.0.1,DNS:localhost"; empty: none
  // Extensions by dotted OID whose value is a DER NULL, as the signing markers carry.
  std::vector<std::string> nullExtensions;
  bool nullExtensionsCritical = false;
  long validFromSeconds = -3600;  // relative to now
  long validToSeconds = 30L * 24 * 3600;
};

class MintedCertificate {
 public:
  // Issued by `issuer`, or self-signed when issuer is null.
  static MintedCertificate mint(const CertificateSpec& spec, const MintedCertificate* issuer);

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  std::string certificatePem() const;
  std::string keyPem() const;  // PKCS#8, unencrypted

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace lw::test
