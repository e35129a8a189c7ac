// make-test-ca DIR: writes a throwaway certificate authority (ca.pem) and a server
// certificate with its key (server.pem, server-key.pem) for 127.0.0.1 and localhost
// into the existing directory DIR, for the demo feed and local end-to-end runs.
// Trust ca.pem only inside a private trust store; never install it system-wide.

#include <cstdio>
#include <exception>
#include <string>

#include "tools/test_ca/test_tls.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-test-ca DIR\n");
    return 2;
  }
  try {
    lw::test::writeTestCertificates(lw::test::mintTestCertificates(), argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-test-ca: %s\n", error.what());
    return 1;
  }
  return 0;
}
