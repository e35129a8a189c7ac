// Staging hands a verified archive from one run to the next, so the loading side
// treats the staged directory as hostile: the receipt is only a carrier for the
// signed envelope, which is verified again, and the archive is hashed again.
//
// Files are opened without following a final link and checked on the open
// descriptor, and the bytes hashed or read come from that same descriptor: nothing
// can be swapped in between the check and the use.

#include "retrieval/verified_artifact_stager.h"

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "security/artifact_hasher.h"
#include "security/canonical_json.h"
#include "security/link_refusing_open.h"
#include "security/release_limits.h"

namespace lw {

namespace {

constexpr std::uint32_t privateDirectoryMode = 0700;
constexpr std::uint32_t privateFileMode = 0600;

// A final symbolic link is an unsafe layout. The kind is checked on the descriptor
// that is then read, not on the path.
std::unique_ptr<ReadableFile> openRegularFile(FileSystem& fileSystem, const std::string& path) {
  std::unique_ptr<ReadableFile> file =
      openForReadingRefusingLinks(fileSystem, path, UpdateSecurityError::unsafeStagingDirectory);
  if (file->status().kind != FileKind::regular) raise(UpdateSecurityError::unsafeStagingDirectory);
  return file;
}

void removeIgnoringFailure(FileSystem& fileSystem, const std::string& path) noexcept {
  try {
    fileSystem.removeTree(path);
  } catch (...) {
    // The failure that led here is the one worth reporting.
  }
}

void prepareStagingDirectory(FileSystem& fileSystem, const std::string& stagingDirectory) {
  // The existence test follows links, so a dangling link counts as absent; creating
  // the directory then fails on the link itself rather than writing through it.
  if (!fileSystem.itemExists(stagingDirectory))
    fileSystem.createDirectory(stagingDirectory, privateDirectoryMode, /*withParents=*/true);
  // Checked whether it was found or made: a concurrent run may have made it first.
  if (fileSystem.itemStatus(stagingDirectory).kind != FileKind::directory)
    raise(UpdateSecurityError::unsafeStagingDirectory);
  // Set on every stage: a staging directory found with a wider mode is narrowed.
  fileSystem.setPermissions(stagingDirectory, privateDirectoryMode);
}

std::string stagedDirectoryName(Platform& platform, const UpdateManifest& manifest) {
  std::string name = StagedUpdateDirectoryName::make(manifest.version, manifest.build,
                                                     platform.system.randomUUID());
  // The version has passed the verifier's syntax check, but the name must stay one
  // component inside the staging directory whatever the UUID source returns.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    raise(UpdateSecurityError::unsafeStagingDirectory);
  return name;
}

// Fills the new staged update directory; the caller removes it when this throws.
StagedUpdate fillStagedDirectory(FileSystem& fileSystem, const std::string& downloadedArtifact,
                                 const ValidatedUpdate& validatedUpdate,
                                 const std::string& stagedDirectory,
                                 const std::string& verifiedHash) {
  const std::string artifactPath = paths::join(stagedDirectory, stagedArtifactFileName);
  fileSystem.moveItem(downloadedArtifact, artifactPath);
  fileSystem.setPermissions(artifactPath, privateFileMode);

  // A move across file systems is a copy: hash what actually arrived.
  {
    std::unique_ptr<ReadableFile> staged = openRegularFile(fileSystem, artifactPath);
    if (ArtifactHasher::sha256Hex(*staged) != verifiedHash)
      raise(UpdateSecurityError::artifactHashMismatch);
  }

  StagedUpdateReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.version = validatedUpdate.manifest.version;
  receipt.build = validatedUpdate.manifest.build;
  receipt.artifactFileName = std::string(stagedArtifactFileName);
  receipt.artifactSHA256 = verifiedHash;
  receipt.manifestPayload = validatedUpdate.envelope.payload;
  receipt.manifestSignature = validatedUpdate.envelope.signature;

  const std::string receiptPath = paths::join(stagedDirectory, receiptFileName);
  fileSystem.writeFileAtomically(receiptPath, receipt.canonicalBytes(), privateFileMode);
  fileSystem.setPermissions(receiptPath, privateFileMode);

  return StagedUpdate{artifactPath, receiptPath, std::move(receipt)};
}

}  // namespace

StagedUpdate VerifiedArtifactStager::stage(Platform& platform,
                                           const std::string& downloadedArtifact,
                                           const ValidatedUpdate& validatedUpdate,
                                           const std::string& stagingDirectory) {
  FileSystem& fileSystem = platform.fileSystem;
  if (!paths::isAbsolute(downloadedArtifact) || !paths::isAbsolute(stagingDirectory))
    raise(UpdateSecurityError::unsafeStagingDirectory);
  // One lexical form for every operation and for the paths handed back.
  const std::string download = paths::standardized(downloadedArtifact);
  const std::string staging = paths::standardized(stagingDirectory);

  // Checked before anything is created, so a refused download leaves no directory.
  std::string verifiedHash;
  {
    std::unique_ptr<ReadableFile> file = openRegularFile(fileSystem, download);
    verifiedHash = ArtifactHasher::sha256Hex(*file);
  }
  if (verifiedHash != validatedUpdate.manifest.artifactSHA256)
    raise(UpdateSecurityError::artifactHashMismatch);

  prepareStagingDirectory(fileSystem, staging);

  // No parents and no reuse: an existing directory of that name (EEXIST) is never
  // ours to fill or to remove.
  const std::string stagedDirectory =
      paths::join(staging, stagedDirectoryName(platform, validatedUpdate.manifest));
  fileSystem.createDirectory(stagedDirectory, privateDirectoryMode, /*withParents=*/false);

  try {
    return fillStagedDirectory(fileSystem, download, validatedUpdate, stagedDirectory,
                               verifiedHash);
  } catch (...) {
    // Takes the download with it when the move had already happened.
    removeIgnoringFailure(fileSystem, stagedDirectory);
    throw;
  }
}

void VerifiedArtifactStager::checkStagedNameFits(const UpdateManifest& manifest) {
  if (!StagedUpdateDirectoryName::fits(manifest.version, manifest.build))
    throw std::system_error(ENAMETOOLONG, std::generic_category());
}

ValidatedUpdate VerifiedArtifactStager::loadStagedUpdate(Platform& platform,
                                                         const std::string& stagedDirectory,
                                                         std::string_view publicKeyBase64,
                                                         std::string_view applicationIdentifier,
                                                         std::string_view currentVersion,
                                                         std::int64_t currentBuild) {
  FileSystem& fileSystem = platform.fileSystem;
  if (!paths::isAbsolute(stagedDirectory)) raise(UpdateSecurityError::unsafeStagingDirectory);
  const std::string directory = paths::standardized(stagedDirectory);

  if (fileSystem.itemStatus(directory).kind != FileKind::directory)
    raise(UpdateSecurityError::unsafeStagingDirectory);

  // The size is checked on the open descriptor before a byte is read, so an oversized
  // receipt costs nothing; readAll's own cap catches a file still growing.
  std::string receiptBytes;
  {
    std::unique_ptr<ReadableFile> file =
        openRegularFile(fileSystem, paths::join(directory, receiptFileName));
    if (file->status().size > maximumReceiptBytes)
      raise(UpdateSecurityError::unsafeStagingDirectory);
    receiptBytes = file->readAll(static_cast<std::size_t>(maximumReceiptBytes));
  }

  StagedUpdateReceipt receipt;
  try {
    receipt = StagedUpdateReceipt::decode(receiptBytes);
  } catch (const JsonReadError&) {
    raise(UpdateSecurityError::malformedEnvelope);
  }
  if (receipt.schemaVersion != 1) raise(UpdateSecurityError::malformedEnvelope);
  // Only the one fixed name: anything else could point the hash, and later the
  // installer, at a file outside this directory ("../...") or beside the archive.
  if (receipt.artifactFileName != stagedArtifactFileName)
    raise(UpdateSecurityError::malformedEnvelope);

  const std::string envelope = CanonicalSignedEnvelope::encode(
      SignedUpdateManifestEnvelope{receipt.manifestPayload, receipt.manifestSignature});
  ValidatedUpdate validated = UpdateManifestVerifier::verify(
      envelope, publicKeyBase64, applicationIdentifier, currentVersion, currentBuild);

  // The receipt's plain members are unsigned; they count only where the signed
  // manifest says the same.
  const UpdateManifest& manifest = validated.manifest;
  if (manifest.version != receipt.version || manifest.build != receipt.build ||
      manifest.artifactSHA256 != receipt.artifactSHA256)
    raise(UpdateSecurityError::invalidSignature);

  {
    std::unique_ptr<ReadableFile> archive =
        openRegularFile(fileSystem, paths::join(directory, receipt.artifactFileName));
    if (ArtifactHasher::sha256Hex(*archive) != receipt.artifactSHA256)
      raise(UpdateSecurityError::artifactHashMismatch);
  }
  return validated;
}

}  // namespace lw
