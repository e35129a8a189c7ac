#include "security/update_manifest_verifier.h"

#include <optional>

#include "security/base64.h"
#include "security/canonical_json.h"
#include "security/ed25519.h"
#include "security/numeric_system_version.h"
#include "security/semantic_version.h"
#include "security/url.h"

namespace lw {
namespace {

// The checks run in a fixed order and the first failure names the error, so each
// step either yields what the next one needs or raises its own case. Errors of the
// facilities underneath (JSON reader, base64, key loader, URL parser) never escape.

SignedUpdateManifestEnvelope readEnvelope(std::string_view envelopeData) {
  // The size check comes before any parsing so an oversized body costs nothing.
  if (envelopeData.size() > UpdateManifestVerifier::maximumEnvelopeBytes)
    raise(UpdateSecurityError::malformedEnvelope);
  std::optional<SignedUpdateManifestEnvelope> envelope;
  try {
    // Envelopes are read leniently: whitespace, member order and extra members do
    // not matter, because the signature covers the payload bytes, not the envelope.
    auto record = LenientJsonRecord::read(envelopeData);
    envelope = SignedUpdateManifestEnvelope{record.requiredString("payload"),
                                            record.requiredString("signature")};
  } catch (...) {
    envelope.reset();
  }
  if (!envelope) raise(UpdateSecurityError::malformedEnvelope);
  return *envelope;
}

Ed25519::PublicKey loadPublicKey(std::string_view publicKeyBase64) {
  auto raw = Base64::decode(publicKeyBase64);
  if (!raw || raw->size() != Ed25519::keyLength) raise(UpdateSecurityError::malformedPublicKey);
  auto key = Ed25519::PublicKey::fromRaw(*raw);
  if (!key) raise(UpdateSecurityError::malformedPublicKey);
  return *key;
}

URL checkArtifactURL(const std::string& artifactURL) {
  std::optional<URL> url = URL::parse(artifactURL);
  if (!url || !isSecureRemoteURL(*url)) raise(UpdateSecurityError::insecureArtifactURL);
  std::string extension = url->pathExtension();
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != "zip") raise(UpdateSecurityError::unsupportedArtifact);
  return std::move(*url);
}

void checkArtifactHash(const std::string& artifactSHA256) {
  // Lowercase only: the hasher writes lowercase and callers compare as text.
  if (artifactSHA256.size() != 64) raise(UpdateSecurityError::invalidArtifactHash);
  for (char c : artifactSHA256) {
    bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hexDigit) raise(UpdateSecurityError::invalidArtifactHash);
  }
}

bool isNewer(const SemanticVersion& current, std::int64_t currentBuild,
             const SemanticVersion& offered, std::int64_t offeredBuild) {
  if (current < offered) return true;
  // Equality ignores build metadata, so the build numbers decide between 2.0.0+a
  // and 2.0.0+b.
  if (current == offered) return currentBuild < offeredBuild;
  return false;
}

}  // namespace

ValidatedUpdate UpdateManifestVerifier::verify(std::string_view envelopeData,
                                               const InstalledRelease& installed) {
  SignedUpdateManifestEnvelope envelope = readEnvelope(envelopeData);
  auto payloadBytes = Base64::decode(envelope.payload);
  if (!payloadBytes) raise(UpdateSecurityError::malformedEnvelope);
  auto signature = Base64::decode(envelope.signature);
  if (!signature || signature->size() != Ed25519::signatureLength)
    raise(UpdateSecurityError::malformedEnvelope);

  Ed25519::PublicKey key = loadPublicKey(installed.publicKeyBase64);
  // The signature is over the decoded bytes, never the base64 text, and it is checked
  // before any of those bytes are interpreted.
  if (!key.isValidSignature(*signature, *payloadBytes))
    raise(UpdateSecurityError::invalidSignature);

  UpdateManifest manifest = CanonicalUpdateManifest::decode(*payloadBytes);

  if (manifest.schemaVersion != 1) raise(UpdateSecurityError::unsupportedSchema);
  // Byte equality: letter case matters and nothing is trimmed or normalised.
  if (manifest.appIdentifier != installed.applicationIdentifier)
    raise(UpdateSecurityError::wrongApplication);

  auto offeredVersion = SemanticVersion::parse(manifest.version);
  if (!offeredVersion) raise(UpdateSecurityError::invalidVersion);
  auto installedVersion = SemanticVersion::parse(installed.version);
  if (!installedVersion) raise(UpdateSecurityError::invalidVersion);
  if (manifest.build < 1) raise(UpdateSecurityError::invalidBuild);
  if (installed.build < 1) raise(UpdateSecurityError::invalidBuild);

  // Only the syntax is checked here; the driver compares it with the running system.
  std::optional<NumericSystemVersion> minimumSystemVersion =
      NumericSystemVersion::parse(manifest.minimumSystemVersion);
  if (!minimumSystemVersion) raise(UpdateSecurityError::invalidMinimumSystemVersion);

  URL artifactURL = checkArtifactURL(manifest.artifactURL);
  checkArtifactHash(manifest.artifactSHA256);

  const bool newer = isNewer(*installedVersion, installed.build, *offeredVersion, manifest.build);
  return ValidatedUpdate{std::move(manifest), std::move(envelope), newer, std::move(artifactURL),
                         *minimumSystemVersion};
}

}  // namespace lw
