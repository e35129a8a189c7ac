#include "signing/offline_manifest_signing_error.h"

namespace lw {

std::string_view errorDescription(OfflineManifestSigningError error) noexcept {
  switch (error) {
    case OfflineManifestSigningError::unsafePrivateKeyFile:
      return "The Ed25519 private-key file must be a regular, non-symlink file readable only "
             "by its owner.";
    case OfflineManifestSigningError::malformedPrivateKey:
      return "The Ed25519 private-key file must contain exactly 32 raw bytes or their base64 "
             "encoding.";
    case OfflineManifestSigningError::unsafeOutputPath:
      return "The manifest output path must not replace the private key or release artifact.";
  }
  return "The manifest output path must not replace the private key or release artifact.";
}

}  // namespace lw
