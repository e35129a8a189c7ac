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

#include "base/paths.h"
#include "platform/posix/termination.h"
#include "platform/private_directory.h"
#include "retrieval/abandoned_work.h"
#include "security/artifact_hasher.h"
#include "security/canonical_json.h"
#include "security/link_refusing_open.h"
#include "security/release_limits.h"

namespace lw {

namespace {

// A final symbolic link is an unsafe layout. The kind is checked on the descriptor
// that is then read, not on the path.
std::unique_ptr<ReadableFile> openRegularFile(FileSystem& fileSystem, const std::string& path) {
  std::unique_ptr<ReadableFile> file =
      openForReadingRefusingLinks(fileSystem, path, UpdateSecurityError::unsafeStagingDirectory);
  if (file->status().kind != FileKind::regular) raise(UpdateSecurityError::unsafeStagingDirectory);
  return file;
}

// Makes the staging directory when it is missing, then opens it once, without
// following a final link; everything after works relative to that descriptor, so the
// path swapped for a link afterwards leads nothing elsewhere. The kind and the mode
// are checked and set on the descriptor too.
std::unique_ptr<Directory> openStagingDirectory(FileSystem& fileSystem,
                                                const std::string& stagingDirectory) {
  // The existence test follows links, so a dangling link counts as absent; creating
  // the directory then fails on the link itself rather than writing through it. A
  // directory that a concurrent run has just made is as good as one made here.
  if (!fileSystem.itemExists(stagingDirectory))
    fileSystem.createDirectory(stagingDirectory, privateDirectoryMode, /*withParents=*/true);
  std::unique_ptr<Directory> staging;
  try {
    staging = fileSystem.openDirectory(stagingDirectory);
  } catch (const std::system_error& error) {
    // A link, a file, anything but the directory itself.
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::not_a_directory)
      raise(UpdateSecurityError::unsafeStagingDirectory);
    throw;
  }
  if (staging->status().kind != FileKind::directory)
    raise(UpdateSecurityError::unsafeStagingDirectory);
  // Set on every stage: a staging directory found with a wider mode is narrowed.
  staging->setPermissions(privateDirectoryMode);
  return staging;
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

// The new staged update directory, locked (retrieval/abandoned_work.h) until it holds
// its receipt. No parents and no reuse: an existing directory of that name (EEXIST) is
// never ours to fill or to remove. A directory that cannot be locked is removed again
// while the parent is still held.
PrivateDirectory createStagedDirectory(Platform& platform, Directory& staging,
                                       const std::string& name) {
  AbandonedWork::CreationGuard guard(staging, platform.system);
  PrivateDirectory staged(staging, name);
  if (!staged->tryLock(LockKind::exclusive))
    throw std::system_error(EWOULDBLOCK, std::generic_category());
  return staged;
}

// Fills the new staged update directory; it is removed when this throws. A
// termination request is honoured up to the receipt's write: until then the directory
// is unfinished work, removed like any failure's.
StagedUpdateReceipt fillStagedDirectory(Directory& staged, const std::string& downloadedArtifact,
                                        const ValidatedUpdate& validatedUpdate,
                                        const std::string& verifiedHash) {
  const std::string artifactName(stagedArtifactFileName);
  staged.moveIn(downloadedArtifact, artifactName);
  Termination::throwIfRequested();
  staged.setItemPermissions(artifactName, privateFileMode);

  // A move across file systems is a copy: hash what actually arrived.
  {
    std::unique_ptr<ReadableFile> file =
        openForReadingRefusingLinks(staged, artifactName, UpdateSecurityError::unsafeStagingDirectory);
    if (file->status().kind != FileKind::regular) raise(UpdateSecurityError::unsafeStagingDirectory);
    if (ArtifactHasher::sha256Hex(*file) != verifiedHash)
      raise(UpdateSecurityError::artifactHashMismatch);
  }

  StagedUpdateReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.version = validatedUpdate.manifest.version;
  receipt.build = validatedUpdate.manifest.build;
  receipt.artifactFileName = artifactName;
  receipt.artifactSHA256 = verifiedHash;
  receipt.manifestPayload = validatedUpdate.envelope.payload;
  receipt.manifestSignature = validatedUpdate.envelope.signature;

  Termination::throwIfRequested();
  const std::string receiptName(receiptFileName);
  staged.writeFileAtomically(receiptName, receipt.canonicalBytes(), privateFileMode);
  return receipt;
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
  const std::string stagingPath = paths::standardized(stagingDirectory);

  // Checked before anything is created, so a refused download leaves no directory.
  std::string verifiedHash;
  {
    std::unique_ptr<ReadableFile> file = openRegularFile(fileSystem, download);
    verifiedHash = ArtifactHasher::sha256Hex(*file);
  }
  if (verifiedHash != validatedUpdate.manifest.artifactSHA256)
    raise(UpdateSecurityError::artifactHashMismatch);

  const std::unique_ptr<Directory> staging = openStagingDirectory(fileSystem, stagingPath);
  const std::string name = stagedDirectoryName(platform, validatedUpdate.manifest);
  Termination::throwIfRequested();
  // A failure from here on removes the staged directory, and with it the download
  // when the move had already happened.
  PrivateDirectory staged = createStagedDirectory(platform, *staging, name);
  StagedUpdateReceipt receipt =
      fillStagedDirectory(*staged, download, validatedUpdate, verifiedHash);
  const std::string stagedPath = paths::join(stagingPath, name);
  StagedUpdate result{paths::join(stagedPath, stagedArtifactFileName),
                      paths::join(stagedPath, receiptFileName), std::move(receipt)};
  staged.commit();
  return result;
}

void VerifiedArtifactStager::removeAbandoned(Platform& platform,
                                             const std::string& stagingDirectory) noexcept {
  try {
    if (!paths::isAbsolute(stagingDirectory)) return;
    const std::unique_ptr<Directory> staging =
        platform.fileSystem.openDirectory(paths::standardized(stagingDirectory));
    AbandonedWork::removeUnheld(
        *staging,
        [](const DirectoryEntry& entry) { return StagedUpdateDirectoryName::matches(entry.name); },
        [](Directory& staged) {
          // Only one that never got its receipt: a complete one is the caller's.
          try {
            staged.itemStatus(std::string(receiptFileName));
            return false;
          } catch (const std::system_error& error) {
            return error.code() == std::errc::no_such_file_or_directory;
          }
        });
  } catch (...) {
    // No staging directory yet, or not one to look into: nothing to clear.
  }
}

void VerifiedArtifactStager::checkStagedNameFits(const UpdateManifest& manifest) {
  if (!StagedUpdateDirectoryName::fits(manifest.version, manifest.build))
    throw std::system_error(ENAMETOOLONG, std::generic_category());
}

VerifiedArtifactStager::OpenedStagedUpdate VerifiedArtifactStager::openStagedUpdate(
    Platform& platform, const std::string& stagedDirectory, const InstalledRelease& installed) {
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
  ValidatedUpdate validated = UpdateManifestVerifier::verify(envelope, installed);

  // The receipt's plain members are unsigned; they count only where the signed
  // manifest says the same.
  const UpdateManifest& manifest = validated.manifest;
  if (manifest.version != receipt.version || manifest.build != receipt.build ||
      manifest.artifactSHA256 != receipt.artifactSHA256)
    raise(UpdateSecurityError::invalidSignature);

  std::unique_ptr<ReadableFile> archive =
      openRegularFile(fileSystem, paths::join(directory, receipt.artifactFileName));
  return OpenedStagedUpdate{std::move(validated), std::move(archive)};
}

void VerifiedArtifactStager::checkStagedArchive(OpenedStagedUpdate& opened) {
  // The receipt's hash was found equal to the signed manifest's when it was opened.
  if (ArtifactHasher::sha256Hex(*opened.archive) != opened.update.manifest.artifactSHA256)
    raise(UpdateSecurityError::artifactHashMismatch);
}

ValidatedUpdate VerifiedArtifactStager::loadStagedUpdate(Platform& platform,
                                                         const std::string& stagedDirectory,
                                                         const InstalledRelease& installed) {
  OpenedStagedUpdate opened = openStagedUpdate(platform, stagedDirectory, installed);
  checkStagedArchive(opened);
  return std::move(opened.update);
}

}  // namespace lw
