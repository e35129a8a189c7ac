#include "tools/test_ca/test_tls.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "tools/test_ca/certificate_minting.h"

namespace lw::test {
namespace {

[[noreturn]] void systemFailure(const std::string& what) {
  throw std::runtime_error("private trust store: " + what + ": " + std::strerror(errno));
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
  CertificateSpec rootSpec;
  rootSpec.commonName = "Lumenweaver Test Root";
  rootSpec.authority = true;
  const MintedCertificate root = MintedCertificate::mint(rootSpec, nullptr);

  CertificateSpec serverSpec;
  serverSpec.commonName = "localhost";
  serverSpec.extendedKeyUsage = "serverAuth";
  serverSpec.subjectAlternativeNames = "IP:127.0.0.1,DNS:localhost";
  const MintedCertificate server = MintedCertificate::mint(serverSpec, &root);

  return {root.certificatePem(), server.certificatePem(), server.keyPem()};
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
