#pragma once
// The signed manifest, its envelope, and their canonical byte forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

struct UpdateManifest {
  std::int64_t schemaVersion = 0;
  std::string appIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string minimumSystemVersion;
  std::string artifactURL;
  std::string artifactSHA256;
  bool operator==(const UpdateManifest&) const = default;
};

struct SignedUpdateManifestEnvelope {
  std::string payload;    // base64 of the canonical manifest bytes
  std::string signature;  // base64 of the 64-byte Ed25519 signature over those bytes
  bool operator==(const SignedUpdateManifestEnvelope&) const = default;
};

namespace CanonicalUpdateManifest {
// Throws what the JSON writer throws (only for strings that are not UTF-8).
std::string encode(const UpdateManifest& manifest);
// The manifest only if re-encoding it gives back exactly these bytes; every failure
// is UpdateSecurityError::nonCanonicalPayload.
UpdateManifest decode(std::string_view payloadBytes);
}  // namespace CanonicalUpdateManifest

namespace CanonicalSignedEnvelope {
std::string encode(const SignedUpdateManifestEnvelope& envelope);
}  // namespace CanonicalSignedEnvelope

}  // namespace lw
