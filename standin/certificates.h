#pragma once
// X.509 for the code-signing stand-in: PEM reading, the installation's trust anchors,
// chain building up to them, and the two facts a requirement asks of a certificate
// (an extension by OID, the first organisational unit). Internal to platform/.

#include <optional>
#include <string>
#include <string_view>

#include "base/openssl_handles.h"
#include "platform/file_system.h"

namespace lw {

namespace Certificates {

// Every certificate of PEM text, in order; no value when there is none or any block
// is malformed. Never prompts for anything.
std::optional<openssl::CertificateStack> fromPem(std::string_view pem);

// The one private key of PEM text; no value for anything else, an encrypted key
// included (no passphrase is ever asked for).
openssl::PrivateKey privateKeyFromPem(std::string_view pem);

// Whether the certificate carries an extension with this OID, critical or not.
bool hasExtension(X509* certificate, const ASN1_OBJECT* identifier);

// Whether a leaf may sign code: it has no extended key usage extension, or exactly one
// that parses and lists codeSigning or anyExtendedKeyUsage. A leaf restricted to other
// purposes (a TLS server certificate) signs no code.
bool mayVerifyCode(X509* leaf);

// The first organizationalUnitName of the subject as UTF-8; no value when it has none.
std::optional<std::string> firstOrganizationalUnit(X509* certificate);

}  // namespace Certificates

// What the leaf of a chain must be good for beyond the chain itself. Notarization
// tickets are judged by their chain alone; code signatures also by the leaf's
// extended key usage.
enum class LeafPurpose { any, codeSigning };

// Why an anchors directory trusts nothing, for a tool to tell its user.
struct AnchorsProblem {
  enum class Kind { none, noRoots, unusableFile };
  Kind kind = Kind::none;
  std::string file;  // the first unusable "*.pem" entry, for unusableFile
};

// The roots found in one anchors directory.
class TrustAnchors {
 public:
  inline static constexpr std::size_t maximumFileBytes = 1024 * 1024;

  // Reads every "*.pem" entry of directory through fileSystem. A missing or empty
  // directory trusts nothing; so does any doubt about one of its .pem entries (not a
  // regular file, unreadable, too large, not PEM certificates): a broken installation
  // must fail loudly, never trust something else by accident.
  static TrustAnchors load(FileSystem& fileSystem, const std::string& directory);
  // What load would refuse in directory, by the same rules: no value-bearing "*.pem"
  // entry at all (a missing or unreadable directory included), or the first entry
  // that makes it trust nothing.
  static AnchorsProblem problem(FileSystem& fileSystem, const std::string& directory);

  // The chain from leaf through `untrusted` up to one of these roots, verified now, for
  // any purpose of the issuers, with the leaf fit for `purpose`: leaf first, the root
  // last. No value when there is no such chain.
  // verifyError, when given, receives OpenSSL's X509_V_ERR_* code of a failed
  // verification (X509_V_OK when the chain was found or not even tried).
  std::optional<openssl::CertificateStack> chainFor(X509* leaf, STACK_OF(X509) * untrusted,
                                                    LeafPurpose purpose,
                                                    int* verifyError = nullptr) const;

 private:
  explicit TrustAnchors(openssl::Store store) : store_(std::move(store)) {}
  openssl::Store store_;  // null: trusts nothing
};

}  // namespace lw
