#include "standin/certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <system_error>

#include "base/paths.h"
#include "platform/small_file.h"

namespace lw {
namespace {

// No passphrase, ever: without this callback OpenSSL would ask on the terminal.
int refusePassphrase(char*, int, int, void*) { return 0; }

// The marker extensions of signing certificates (Developer ID intermediate and
// Developer ID Application leaf). Only their presence means anything; a chain is not
// refused because an issuer marked one of them critical.
constexpr const char* markerExtensions[] = {"1.2.840.113635.100.6.2.6",
                                            "1.2.840.113635.100.6.1.13"};

bool isMarker(const ASN1_OBJECT* identifier) {
  for (const char* marker : markerExtensions) {
    openssl::ObjectIdentifier known = openssl::objectIdentifier(marker);
    if (known && OBJ_cmp(known.get(), identifier) == 0) return true;
  }
  return false;
}

// Whether every critical extension of the certificate that OpenSSL does not handle
// is one of the markers.
bool onlyMarkersUnhandled(X509* certificate) {
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (X509_EXTENSION_get_critical(extension) && !X509_supported_extension(extension) &&
        !isMarker(X509_EXTENSION_get_object(extension)))
      return false;
  }
  return true;
}

int verifyCallback(int passed, X509_STORE_CTX* context) {
  if (passed) return 1;
  if (X509_STORE_CTX_get_error(context) == X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) {
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate != nullptr && onlyMarkersUnhandled(certificate)) return 1;
  }
  return 0;
}

// The bytes of one anchor file, or nothing on any doubt about it.
std::optional<std::string> readAnchorFile(FileSystem& fileSystem, const std::string& path) {
  try {
    return readSmallRegularFile(fileSystem, path, TrustAnchors::maximumFileBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

namespace Certificates {

std::optional<openssl::CertificateStack> fromPem(std::string_view pem) {
  openssl::ErrorQueueGuard clearErrors;
  openssl::Bio bio = openssl::readOnlyBio(pem);
  openssl::CertificateStack certificates(sk_X509_new_null());
  if (!bio || !certificates) return std::nullopt;
  while (true) {
    openssl::Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!certificate) break;
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0) return std::nullopt;
    certificate.release();
  }
  // The loop ends at the first block that is not a certificate; only the end of the
  // text is a clean end.
  const unsigned long error = ERR_peek_last_error();
  const bool endOfText = ERR_GET_LIB(error) == ERR_LIB_PEM &&
                         ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  if (!endOfText || sk_X509_num(certificates.get()) == 0) return std::nullopt;
  return certificates;
}

openssl::PrivateKey privateKeyFromPem(std::string_view pem) {
  openssl::ErrorQueueGuard clearErrors;
  openssl::Bio bio = openssl::readOnlyBio(pem);
  if (!bio) return nullptr;
  openssl::PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (!key) return nullptr;
  // A second block (another key, a certificate) makes the file ambiguous.
  openssl::PrivateKey second(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (second) return nullptr;
  return key;
}

bool hasExtension(X509* certificate, const ASN1_OBJECT* identifier) {
  return X509_get_ext_by_OBJ(certificate, identifier, -1) >= 0;
}

bool mayVerifyCode(X509* leaf) {
  openssl::ErrorQueueGuard clearErrors;
  if (X509_get_ext_by_NID(leaf, NID_ext_key_usage, -1) < 0) return true;
  // Decoded here rather than through OpenSSL's cached purpose flags: a malformed or
  // repeated extension gives no value (critical -1 or -2) and so no permission.
  int critical = 0;
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(leaf, NID_ext_key_usage, &critical, nullptr));
  if (usages == nullptr) return false;
  bool allowed = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    const int usage = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i));
    if (usage == NID_code_sign || usage == NID_anyExtendedKeyUsage) allowed = true;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return allowed;
}

std::optional<std::string> firstOrganizationalUnit(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return std::nullopt;
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string unit(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return unit;
}

}  // namespace Certificates

namespace {

// One reading of an anchors directory for load and problem alike: the roots go into
// store (when given); the answer says why nothing can be trusted, if so.
AnchorsProblem scanAnchors(FileSystem& fileSystem, const std::string& directory, X509_STORE* store) {
  std::vector<DirectoryEntry> entries;
  try {
    entries = fileSystem.listDirectory(directory);
  } catch (const std::system_error&) {
    return {AnchorsProblem::Kind::noRoots, {}};
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  bool any = false;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.name.ends_with(".pem")) continue;
    const std::string path = paths::join(directory, entry.name);
    const AnchorsProblem unusable{AnchorsProblem::Kind::unusableFile, path};
    std::optional<std::string> pem = readAnchorFile(fileSystem, path);
    if (!pem) return unusable;
    std::optional<openssl::CertificateStack> roots = Certificates::fromPem(*pem);
    if (!roots) return unusable;
    for (int i = 0; store != nullptr && i < sk_X509_num(roots->get()); ++i)
      if (X509_STORE_add_cert(store, sk_X509_value(roots->get(), i)) != 1) return unusable;
    any = true;
  }
  if (!any) return {AnchorsProblem::Kind::noRoots, {}};
  return {};
}

}  // namespace

TrustAnchors TrustAnchors::load(FileSystem& fileSystem, const std::string& directory) {
  openssl::ErrorQueueGuard clearErrors;
  openssl::Store store(X509_STORE_new());
  if (!store) return TrustAnchors(nullptr);
  if (scanAnchors(fileSystem, directory, store.get()).kind != AnchorsProblem::Kind::none)
    return TrustAnchors(nullptr);
  return TrustAnchors(std::move(store));
}

AnchorsProblem TrustAnchors::problem(FileSystem& fileSystem, const std::string& directory) {
  openssl::ErrorQueueGuard clearErrors;
  openssl::Store store(X509_STORE_new());
  if (!store) return {AnchorsProblem::Kind::noRoots, {}};
  return scanAnchors(fileSystem, directory, store.get());
}

std::optional<openssl::CertificateStack> TrustAnchors::chainFor(X509* leaf,
                                                                STACK_OF(X509) * untrusted,
                                                                LeafPurpose purpose,
                                                                int* verifyError) const {
  openssl::ErrorQueueGuard clearErrors;
  if (verifyError != nullptr) *verifyError = X509_V_OK;
  if (!store_ || leaf == nullptr) return std::nullopt;
  // The "any purpose" check below ignores the leaf's extended key usage, so a code
  // signature asks for it here.
  if (purpose == LeafPurpose::codeSigning && !Certificates::mayVerifyCode(leaf)) return std::nullopt;
  openssl::StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store_.get(), leaf, untrusted) != 1)
    return std::nullopt;
  // Signers carry the code-signing usage only: no e-mail or TLS purpose is asked for.
  // The time is the current time (OpenSSL's default when none is set).
  if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY) != 1) return std::nullopt;
  X509_STORE_CTX_set_verify_cb(context.get(), verifyCallback);
  if (X509_verify_cert(context.get()) != 1) {
    if (verifyError != nullptr) *verifyError = X509_STORE_CTX_get_error(context.get());
    return std::nullopt;
  }
  openssl::CertificateStack chain(X509_STORE_CTX_get1_chain(context.get()));
  if (!chain || sk_X509_num(chain.get()) < 1) return std::nullopt;
  return chain;
}

}  // namespace lw
