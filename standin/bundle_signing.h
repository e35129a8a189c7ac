#pragma once
// Writing seals: what the release engineer's signing tool does to a bundle. The
// checks of platform/code_signing.h accept exactly what this writes.

#include <string>

#include "base/openssl_handles.h"
#include "platform/file_system.h"

namespace lw::BundleSigning {

// Seals the bundle as it is now under `identifier` and signs the seal with key and
// signer (carrying `intermediates`, which may be null): writes
// Contents/_CodeSignature/CodeResources and CodeSignature (0644, each atomically),
// creating the directory (0755) when missing, and removes the notarization ticket of
// an earlier seal, which no longer applies. Throws std::system_error when the tree
// cannot be walked or read (ELOOP: a link in it; EOPNOTSUPP: a FIFO, socket or
// device) or a file cannot be written, std::invalid_argument for a file name that is
// not UTF-8, std::runtime_error when OpenSSL refuses (a key of another certificate).
void sign(FileSystem& fileSystem, const std::string& bundle, const std::string& identifier,
          X509* signer, EVP_PKEY* key, STACK_OF(X509) * intermediates);

// Adds the notarization ticket (Contents/_CodeSignature/Notarization, 0644) for the
// bundle's current seal, which must be valid (std::runtime_error otherwise).
void notarize(FileSystem& fileSystem, const std::string& bundle, X509* notary, EVP_PKEY* key,
              STACK_OF(X509) * intermediates);

}  // namespace lw::BundleSigning
