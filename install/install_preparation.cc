// prepare-install: from a staged update to a verified, unpacked candidate with its
// record. The candidate is unpacked under umask 022 and its modes narrowed (no group
// or other write, no setuid, setgid or sticky bit) before it is verified, so that what
// is installed can be started, and not changed, by the machine's other users.
// Everything that can refuse the update without writing (the staged update, the
// installed application, both archive policies) runs first; only then is the
// preparation directory created, and from then on a failure removes it again, so a
// failed run leaves nothing behind. Older preparations are never touched.
//
// The preparation directory is created, written and removed through descriptors: the
// staged directory is opened once, without following a link, and the preparation is
// made inside that descriptor. The extractor and the bundle checks, which take paths,
// get the preparation's descriptor path, so a staged path swapped for a link
// afterwards sends no write, no check and no clean-up anywhere else, and the record
// lands beside the very candidate that was verified.

#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "base/paths.h"
#include "install/application_bundle_verifier.h"
#include "install/preceding_check.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "install/update_installer.h"
#include "platform/posix/termination.h"
#include "platform/posix/tree_mode_normalisation.h"
#include "platform/private_directory.h"
#include "retrieval/verified_artifact_stager.h"
#include "security/update_security_error.h"

namespace lw {

namespace {

std::string preparationDirectoryName(Platform& platform) {
  std::string name = std::string(preparationDirectoryPrefix) + platform.system.randomUUID();
  // The name must stay one component inside the staged directory whatever the UUID
  // source returns.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    raise(UpdateInstallError::unsafePreparation);
  return name;
}

// The staged directory itself, as the loader found it: a link or anything but a
// directory there now is the same refusal the loader makes.
std::unique_ptr<Directory> openStagedDirectory(FileSystem& fileSystem, const std::string& path) {
  try {
    return fileSystem.openDirectory(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::not_a_directory)
      raise(UpdateSecurityError::unsafeStagingDirectory);
    throw;
  }
}

// Unpacks, verifies and records the candidate in the new preparation directory; the
// directory is removed when this throws. A termination request is honoured
// between the steps, up to the record's write: until then the directory is unfinished
// work, removed like any failure's.
PreparedUpdate fillPreparation(Platform& platform, Directory& preparation,
                               const std::string& archive, const std::string& directory,
                               std::string_view applicationIdentifier,
                               const UpdateManifest& manifest,
                               const std::string& installedTeamIdentifier) {
  const std::string work = preparation.descriptorPath();
  const std::string workCandidate = paths::join(work, archivedBundleName);
  // What the extractor writes goes to the disk while it writes: the flush before the
  // record then has little left to wait for.
  preparation.writeBackWhile([&] { extractArchive(platform, archive, work); });
  Termination::throwIfRequested();
  verifyExtractedLayout(platform, work, workCandidate);
  // The seal covers contents, not modes: whatever modes the archive stored, the
  // candidate is never writable by others and runs nothing with its owner's identity.
  clearUnsharedModeBits(*preparation.openDirectory(std::string(archivedBundleName)));

  // On disk before the record calls it ready, while nobody waits: a power loss cannot
  // spoil a recorded preparation, and apply-install finds little left to flush. The
  // flush runs beside the verification; a rejected candidate is still the failure
  // reported, and nothing is recorded before both have passed.
  const auto flush = [&] { preparation.flushTree(std::string(archivedBundleName)); };
  std::future<void> flushed;
  try {
    flushed = std::async(std::launch::async, flush);
  } catch (const std::system_error&) {
    flushed = std::async(std::launch::deferred, flush);  // no thread: after the verification
  }
  const VerifiedApplicationIdentity identity = verifyApplicationBundle(
      platform, workCandidate,
      candidateExpectations(applicationIdentifier, manifest, installedTeamIdentifier));
  Termination::throwIfRequested();
  // The verifier compares the team it was given; this holds even if it did not.
  if (identity.teamIdentifier != installedTeamIdentifier)
    raise(UpdateInstallError::wrongSigningTeam);
  flushed.get();

  InstallPreparationReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.applicationIdentifier = std::string(applicationIdentifier);
  receipt.version = manifest.version;
  receipt.build = manifest.build;
  receipt.artifactSHA256 = manifest.artifactSHA256;
  receipt.candidateDirectoryName = std::string(archivedBundleName);
  const std::string bytes = receipt.canonicalBytes();

  const std::string receiptName(preparationReceiptFileName);
  preparation.writeFileAtomically(receiptName, bytes, privateFileMode);

  return PreparedUpdate{directory, paths::join(directory, archivedBundleName),
                        paths::join(directory, receiptName), manifest.version, manifest.build};
}

}  // namespace

PreparedUpdate UpdateInstaller::prepareInstall(Platform& platform,
                                               const std::string& stagedDirectory,
                                               const InstalledRelease& release,
                                               const std::string& installedApplication) {
  const std::string& applicationIdentifier = release.applicationIdentifier;
  // The archive is hashed beside the installed application's checks, and its failure
  // is the one reported whenever it fails; nothing looks into the archive before it
  // has passed.
  VerifiedArtifactStager::OpenedStagedUpdate opened =
      VerifiedArtifactStager::openStagedUpdate(platform, stagedDirectory, release);
  const UpdateManifest& manifest = opened.update.manifest;
  std::string installedTeamIdentifier;
  PrecedingCheck stagedArchive([&] { VerifiedArtifactStager::checkStagedArchive(opened); });
  stagedArchive.beside([&] {
    // Before the archive is looked at: an update that is not newer is never unpacked.
    if (!opened.update.isNewer) raise(UpdateInstallError::wrongReleaseVersion);
    // The installed application names the team the candidate must come from.
    BundleExpectations installedExpectations;
    installedExpectations.bundleIdentifier = std::string(applicationIdentifier);
    installedTeamIdentifier =
        verifyApplicationBundle(platform, installedApplication, installedExpectations)
            .teamIdentifier;
  });

  // openStagedUpdate has refused a relative staged directory.
  const std::string staged = paths::standardized(stagedDirectory);
  const std::string archive = paths::join(staged, stagedArtifactFileName);
  UpdateArchiveEntryPolicy::validate(listArchiveEntryNames(platform, archive));
  listArchiveEntryAttributes(platform, archive);

  Termination::throwIfRequested();
  // No parents and no reuse: an existing directory of that name (EEXIST) is never
  // ours to fill or to remove.
  const std::unique_ptr<Directory> stagedHandle = openStagedDirectory(platform.fileSystem, staged);
  const std::string name = preparationDirectoryName(platform);
  PrivateDirectory preparation(*stagedHandle, name);
  PreparedUpdate prepared =
      fillPreparation(platform, *preparation, archive, paths::join(staged, name),
                      applicationIdentifier, manifest, installedTeamIdentifier);
  preparation.commit();
  return prepared;
}

}  // namespace lw
