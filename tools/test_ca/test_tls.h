#pragma once
// TLS for tests: a throwaway certificate authority minted at test time, and a private
// trust store so that this process (and the programs it starts) trusts that authority
// and nothing else, through the program's ordinary default trust store.
//
// The in-process HTTPS server that uses these is in support/test_https_server.h.

#include <string>

namespace lw::test {

struct TestCertificates {
  std::string caCertificatePem;      // self-signed root, CA:TRUE
  std::string serverCertificatePem;  // issued by the root for 127.0.0.1 and localhost
  std::string serverKeyPem;          // the server's private key (PKCS#8, unencrypted)
};

// A new P-256 root and server certificate, valid from an hour ago for 30 days. Every
// call mints fresh keys, so two calls give authorities that do not trust each other.
TestCertificates mintTestCertificates();

// Writes ca.pem, server.pem and server-key.pem (0600) into an existing directory.
void writeTestCertificates(const TestCertificates& certificates, const std::string& directory);

// Moves the calling thread's process into a private mount namespace (a user namespace
// with a root mapping as well when not root), makes every mount private, mounts a
// tmpfs over /etc/ssl/certs and writes caCertificatePem there as ca-certificates.crt.
// From then on this process and its children trust only that authority; the rest of
// the machine is untouched. A second call just replaces the trusted certificate.
// Call it before starting threads: a user namespace needs a single-threaded process,
// and a mount namespace entered later applies to the calling thread only.
void enterPrivateTrustStore(const std::string& caCertificatePem);

}  // namespace lw::test
