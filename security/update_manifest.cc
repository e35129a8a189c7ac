#include "security/update_manifest.h"

#include "security/canonical_json.h"
#include "security/update_security_error.h"

namespace lw {

std::string CanonicalUpdateManifest::encode(const UpdateManifest& manifest) {
  // The writer orders the members by key; the order written here does not matter.
  JsonObject object = JsonObject::object();
  object["schemaVersion"] = manifest.schemaVersion;
  object["appIdentifier"] = manifest.appIdentifier;
  object["version"] = manifest.version;
  object["build"] = manifest.build;
  object["minimumSystemVersion"] = manifest.minimumSystemVersion;
  object["artifactURL"] = manifest.artifactURL;
  object["artifactSHA256"] = manifest.artifactSHA256;
  return CanonicalJSON::encode(object);
}

namespace {

UpdateManifest readManifest(std::string_view payloadBytes) {
  auto record = LenientJsonRecord::read(payloadBytes);
  UpdateManifest manifest;
  manifest.schemaVersion = record.requiredInteger("schemaVersion");
  manifest.appIdentifier = record.requiredString("appIdentifier");
  manifest.version = record.requiredString("version");
  manifest.build = record.requiredInteger("build");
  manifest.minimumSystemVersion = record.requiredString("minimumSystemVersion");
  manifest.artifactURL = record.requiredString("artifactURL");
  manifest.artifactSHA256 = record.requiredString("artifactSHA256");
  return manifest;
}

}  // namespace

UpdateManifest CanonicalUpdateManifest::decode(std::string_view payloadBytes) {
  // The signature covers bytes, not values: accepting only the one byte form that
  // re-encoding reproduces leaves no second reading of a signed manifest (member
  // order, duplicates, unknown members, escapes, number spellings, a BOM, whitespace).
  // Reader and writer failures alike become nonCanonicalPayload, and nothing decoded
  // leaves this function on failure.
  bool canonical = false;
  UpdateManifest manifest;
  try {
    manifest = readManifest(payloadBytes);
    canonical = encode(manifest) == payloadBytes;
  } catch (...) {
    canonical = false;
  }
  if (!canonical) raise(UpdateSecurityError::nonCanonicalPayload);
  return manifest;
}

std::string CanonicalSignedEnvelope::encode(const SignedUpdateManifestEnvelope& envelope) {
  JsonObject object = JsonObject::object();
  object["payload"] = envelope.payload;
  object["signature"] = envelope.signature;
  return CanonicalJSON::encode(object);
}

}  // namespace lw
