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
// verifies its own envelope. Writes nothing. A release that no client could take (an
// archive past the download limit, a staged directory name too long for a file name)
// or an archive whose size changed while it was hashed fails with
// UnsignableReleaseError.
OfflineManifestSigningResult sign(Platform& platform, std::string_view applicationIdentifier,
                                  std::string_view version, std::int64_t build,
                                  std::string_view minimumSystemVersion, const URL& artifactURL,
                                  const std::string& artifactFile,
                                  const std::string& privateKeyFile);

// Writes envelopeData atomically (0600) to the standard form of outputFile: to its last
// name inside the directory the rest of it reaches. Refused with unsafeOutputPath, before
// anything is written, when that standard form equals a protected file's, or when the
// entry the write would replace is a protected file's own entry (reached through linked
// directories) or holds the file that a protected path's final link leads to. A final
// link to a protected file, or another hard link of it, is replaced and the file keeps
// its bytes. A path ending in "/" fails with EISDIR. A failure leaves any previous
// output file in place.
void writeEnvelope(Platform& platform, std::string_view envelopeData,
                   const std::string& outputFile, const std::vector<std::string>& protectedFiles);

}  // namespace OfflineManifestSigner
}  // namespace lw
