#include "support/test_tls.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace lw::test {
namespace {

[[noreturn]] void opensslFailure(const char* what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(std::string("test certificate minting: ") + what + ": " + reason);
}

[[noreturn]] void systemFailure(const std::string& what) {
  throw std::runtime_error("private trust store: " + what + ": " + std::strerror(errno));
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

Pkey newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) opensslFailure("EVP_EC_gen");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) opensslFailure("X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) opensslFailure("X509_add_ext");
}

// A random positive 64-bit serial: a client that caches by issuer and serial must not
// confuse two authorities minted by different test runs.
void setRandomSerial(X509* certificate) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) opensslFailure("RAND_bytes");
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) ==
                               nullptr) {
    BN_free(number);
    opensslFailure("serial");
  }
  BN_free(number);
}

Certificate newCertificate(EVP_PKEY* subjectKey, const char* commonName) {
  Certificate certificate(X509_new());
  if (!certificate) opensslFailure("X509_new");
  X509_set_version(certificate.get(), 2);
  setRandomSerial(certificate.get());
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Lumenweaver Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuerKey) {
  if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) opensslFailure("X509_sign");
}

std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) opensslFailure("PEM_write_X509");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    opensslFailure("PEM_write_PrivateKey");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void writeWhole(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) systemFailure("open " + path);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      systemFailure("write " + path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) systemFailure("close " + path);
}

void writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) systemFailure(std::string("open ") + path);
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) systemFailure(std::string("write ") + path);
}

constexpr const char* trustDirectory = "/etc/ssl/certs";
constexpr const char* trustBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

TestCertificates mintTestCertificates() {
  Pkey caKey = newKey();
  Certificate ca = newCertificate(caKey.get(), "Lumenweaver Test Root");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), caKey.get());

  Pkey serverKey = newKey();
  Certificate server = newCertificate(serverKey.get(), "localhost");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(server.get(), caKey.get());

  return {pemOf(ca.get()), pemOf(server.get()), pemOf(serverKey.get())};
}

void writeTestCertificates(const TestCertificates& certificates, const std::string& directory) {
  writeWhole(directory + "/ca.pem", certificates.caCertificatePem, 0600);
  writeWhole(directory + "/server.pem", certificates.serverCertificatePem, 0600);
  writeWhole(directory + "/server-key.pem", certificates.serverKeyPem, 0600);
}

void enterPrivateTrustStore(const std::string& caCertificatePem) {
  static std::mutex lock;
  static bool entered = false;
  std::lock_guard<std::mutex> guard(lock);

  if (!entered) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) systemFailure("unshare(CLONE_NEWNS)");
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        systemFailure("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
      writeProcFile("/proc/self/setgroups", "deny");
      writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Without this, the tmpfs below would propagate back into the shared namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      systemFailure("make / private");
    // A whole directory, not just the bundle: the hashed links of the real store in
    // /etc/ssl/certs would otherwise still be trusted through the CA path.
    if (::mount("tmpfs", trustDirectory, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,size=1m") != 0)
      systemFailure(std::string("mount tmpfs on ") + trustDirectory);
    entered = true;
  }
  writeWhole(trustBundle, caCertificatePem, 0644);
}

}  // namespace lw::test
