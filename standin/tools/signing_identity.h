#pragma once
// The signing tool's inputs: a private key from a protected PEM file and the
// certificate chain that goes with it.

#include <stdexcept>
#include <string>

#include "base/openssl_handles.h"
#include "platform/file_system.h"

namespace lw::tools {

// A refusal with a sentence for the release engineer.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SigningIdentity {
  openssl::PrivateKey key;
  openssl::Certificate signer;               // the first certificate of the chain file
  openssl::CertificateStack intermediates;   // the rest, in file order
};

// Reads the key file with the checks of the manifest signer's key: a regular file
// (not a link, FIFO or device), owned by the effective user, without any group or
// other permission bit; at most 64 KiB of unencrypted PEM. The chain file holds the
// signer's certificate first, then the intermediates (no root needed). The key must
// belong to the signer. Throws ToolError with the reason.
SigningIdentity loadSigningIdentity(FileSystem& fileSystem, const std::string& keyPath,
                                    const std::string& chainPath);

}  // namespace lw::tools
