#pragma once
// Signs a release's manifest with the offline Ed25519 key. Never touches the network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "security/url.h"
#include "signing/offline_manifest_signing_error.h"

namespace lw {

struct OfflineManifestSigningResult {
  std::string envelopeData;
  std::string publicKeyBase64;
  std::string artifactSHA256;
  bool operator==(const OfflineManifestSigningResult&) const = default;
};

namespace OfflineManifestSigner {

// Reads and checks the key file, hashes the archive, builds and signs the manifest and
// verifies its own envelope. Writes nothing.
OfflineManifestSigningResult sign(Platform& platform, std::string_view applicationIdentifier,
                                  std::string_view version, std::int64_t build,
                                  std::string_view minimumSystemVersion, const URL& artifactURL,
                                  const std::string& artifactFile,
                                  const std::string& privateKeyFile);

// Writes envelopeData atomically to outputFile (0600) unless its standard form equals
// that of a protected file; a failure leaves any previous output file in place.
void writeEnvelope(Platform& platform, std::string_view envelopeData,
                   const std::string& outputFile, const std::vector<std::string>& protectedFiles);

}  // namespace OfflineManifestSigner
}  // namespace lw
