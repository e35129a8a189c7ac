// One verifyApplicationBundle with the Gatekeeper assessment, as the installer makes it
// for a candidate, against the stand-ins and roots of the installation at PREFIX; for
// timing against one `openssl dgst -sha256` pass over the same files. A bench tool: it
// may write to standard error.
//   lw-verify-bundle PREFIX BUNDLE IDENTIFIER VERSION BUILD TEAM

#include <cstdio>
#include <exception>
#include <string>

#include "install/application_bundle_verifier.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "standin/openssl_code_signing.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PREFIX BUNDLE IDENTIFIER VERSION BUILD TEAM\n", argv[0]);
    return 2;
  }
  try {
    lw::PosixFileSystem fileSystem;
    lw::PosixSystemServices system;
    lw::PosixProcessRunner processes;
    const lw::SystemTools tools(lw::InstallationLayout{argv[1]});
    lw::OpenSSLCodeSigningServices codeSigning(fileSystem, tools.layout().codeSigningAnchors());
    lw::Platform platform{fileSystem, system, processes, codeSigning, tools};
    const lw::VerifiedApplicationIdentity identity = lw::verifyApplicationBundle(
        platform, argv[2], {argv[3], argv[4], std::stoll(argv[5]), argv[6], true});
    std::printf("%s %s %lld %s\n", identity.bundleIdentifier.c_str(), identity.version.c_str(),
                static_cast<long long>(identity.build), identity.teamIdentifier.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.what());
    return 1;
  }
}
