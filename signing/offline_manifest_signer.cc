#include "signing/offline_manifest_signer.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "security/artifact_hasher.h"
#include "security/base64.h"
#include "security/ed25519.h"
#include "security/release_limits.h"
#include "security/update_manifest.h"
#include "security/update_manifest_verifier.h"
#include "signing/private_key_file.h"
#include "signing/replaced_entry.h"
#include "signing/unsignable_release_error.h"

namespace lw {

namespace OfflineManifestSigner {

namespace {

// The private key lives only inside this call; the seed is wiped as soon as the
// library holds its own copy, which it wipes when the key is freed.
Ed25519::PrivateKey loadPrivateKey(Platform& platform, const std::string& privateKeyFile) {
  std::optional<Ed25519::PrivateKey> key;
  {
    const Ed25519Seed seed = PrivateKeyFile::readSeed(platform, privateKeyFile);
    key = Ed25519::PrivateKey::fromSeed(seed.view());
  }
  if (!key) raise(OfflineManifestSigningError::malformedPrivateKey);
  return std::move(*key);
}

// The archive's hash, for an archive that every client can download: one within the
// download limit (checked before a byte is hashed) whose size stayed the same while it
// was hashed, as far as the open descriptor tells. A file still being written or
// copied would otherwise be signed with the hash of whatever part was there.
std::string hashReleaseArchive(FileSystem& fileSystem, const std::string& artifactFile) {
  const std::unique_ptr<ReadableFile> archive =
      ArtifactHasher::openForHashing(fileSystem, artifactFile);
  const std::int64_t sizeBefore = archive->status().size;
  if (!ArtifactDownloadSizePolicy::allows(sizeBefore))
    throw UnsignableReleaseError(UnsignableReleaseError::Reason::archiveTooLarge);
  std::string hash = ArtifactHasher::sha256Hex(*archive);
  if (archive->status().size != sizeBefore)
    throw UnsignableReleaseError(UnsignableReleaseError::Reason::archiveChangedWhileHashed);
  return hash;
}

}  // namespace

OfflineManifestSigningResult sign(Platform& platform, std::string_view applicationIdentifier,
                                  std::string_view version, std::int64_t build,
                                  std::string_view minimumSystemVersion, const URL& artifactURL,
                                  const std::string& artifactFile,
                                  const std::string& privateKeyFile) {
  // Both files must be named by absolute local paths; anything else could be read
  // relative to wherever the process happens to run.
  if (!paths::isAbsolute(privateKeyFile) || !paths::isAbsolute(artifactFile))
    raise(OfflineManifestSigningError::unsafePrivateKeyFile);

  // The key is checked before the archive is touched: a release with an unsafe key
  // fails fast instead of after hashing half a gigabyte.
  const Ed25519::PrivateKey privateKey = loadPrivateKey(platform, privateKeyFile);
  const std::string artifactSHA256 = hashReleaseArchive(platform.fileSystem, artifactFile);

  // No value is checked here: the self-verification below applies every rule a
  // client applies, so nothing is accepted here that a client would refuse.
  UpdateManifest manifest;
  manifest.schemaVersion = 1;
  manifest.appIdentifier = std::string(applicationIdentifier);
  manifest.version = std::string(version);
  manifest.build = build;
  manifest.minimumSystemVersion = std::string(minimumSystemVersion);
  manifest.artifactURL = artifactURL.text;
  manifest.artifactSHA256 = artifactSHA256;

  // What is signed is exactly the canonical byte form a client decodes and re-encodes.
  const std::string payload = CanonicalUpdateManifest::encode(manifest);
  const std::string signature = privateKey.sign(payload);

  SignedUpdateManifestEnvelope envelope;
  envelope.payload = Base64::encode(payload);
  envelope.signature = Base64::encode(signature);
  std::string envelopeData = CanonicalSignedEnvelope::encode(envelope);
  std::string publicKeyBase64 = Base64::encode(privateKey.publicKeyRaw());

  // Self-check through the very gate clients use: with the manifest's own version
  // and build as the "installed" ones, every rule but newness applies, and newness
  // is irrelevant to whether the envelope is well formed and genuine.
  (void)UpdateManifestVerifier::verify(
      envelopeData, InstalledRelease{publicKeyBase64, manifest.appIdentifier, manifest.version,
                                     manifest.build});
  // A valid manifest that no client could stage: every client would download the
  // archive and then fail to make its directory.
  if (!StagedUpdateDirectoryName::fits(manifest.version, manifest.build))
    throw UnsignableReleaseError(UnsignableReleaseError::Reason::stagedNameTooLong);

  return OfflineManifestSigningResult{std::move(envelopeData), std::move(publicKeyBase64),
                                      artifactSHA256};
}

void writeEnvelope(Platform& platform, std::string_view envelopeData,
                   const std::string& outputFile, const std::vector<std::string>& protectedFiles) {
  FileSystem& fileSystem = platform.fileSystem;
  if (!paths::isAbsolute(outputFile)) raise(OfflineManifestSigningError::unsafeOutputPath);

  // Paths are compared in their lexical standard form, so "keys/./signing.key" and
  // "keys/sub/../signing.key" are recognised as the key file.
  const std::string target = paths::standardized(outputFile);
  for (const std::string& protectedFile : protectedFiles) {
    if (paths::isAbsolute(protectedFile) && paths::standardized(protectedFile) == target)
      raise(OfflineManifestSigningError::unsafeOutputPath);
  }
  // A path ending in "/" names a directory, and so does one that standardizes to "/";
  // written without the "/" it would print a path that names no file.
  if (outputFile.back() == '/' || target == "/")
    throw std::system_error(EISDIR, std::generic_category());

  // What the write replaces is one directory entry: the last name of the standard form,
  // not followed, in the directory that the rest of it reaches through any links. That
  // entry, and only that one, must not be a protected file's: a final link to the key,
  // or another hard link of it, is replaced while the key keeps its bytes, whereas a
  // linked directory that leads to the key's own entry would replace the key.
  const ReplacedEntry entry(fileSystem, target);
  if (entry.replacesAnyOf(fileSystem, protectedFiles))
    raise(OfflineManifestSigningError::unsafeOutputPath);

  // Written through the directory that was compared, so no link swapped in above it
  // since can redirect the write.
  entry.directory().writeFileAtomically(entry.name(), envelopeData, 0600);
}

}  // namespace OfflineManifestSigner
}  // namespace lw
