// sign-manifest: the release engineer's command. Parse, sign, write, answer; the
// answer is built only after the envelope file is completely written, so a printed
// success always names a file that exists.

#include <string>

#include "app/command_drivers.h"
#include "signing/offline_manifest_signer.h"

namespace lw {

JsonObject runSignManifest(const Arguments& arguments, Platform& platform) {
  const ManifestSigningCommand command = ManifestSigningCommand::parse(arguments);

  // sign writes nothing: a failure here leaves the disk as it was.
  const OfflineManifestSigningResult result = OfflineManifestSigner::sign(
      platform, command.applicationIdentifier, command.version, command.build,
      command.minimumSystemVersion, command.artifactURL, command.artifactFile,
      command.privateKeyFile);

  // The key comes first among the protected files: it is the one whose loss is
  // unrecoverable.
  OfflineManifestSigner::writeEnvelope(platform, result.envelopeData, command.outputFile,
                                       {command.privateKeyFile, command.artifactFile});

  // ManifestSigningResponse; the private key is never part of any output.
  JsonObject response = JsonObject::object();
  response["artifactSHA256"] = result.artifactSHA256;
  response["manifestPath"] = command.outputFile;
  response["publicKeyBase64"] = result.publicKeyBase64;
  return response;
}

}  // namespace lw
