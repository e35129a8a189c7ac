// Unpacks one archive as the preparation does: both listings and their policies, the
// extraction into a new private directory, and the layout walk. For timing against the
// zip lister and extractor run from a shell. A bench tool: it may write to standard error.
//   lw-archive-unpack ARCHIVE DESTINATION   (DESTINATION must not exist)

#include <cstdio>
#include <exception>
#include <string>

#include "base/updater_error.h"
#include "install/update_archive.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/system_services.h"
#include "platform/platform.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "standin/openssl_code_signing.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  try {
    lw::PosixFileSystem fileSystem;
    lw::PosixSystemServices system;
    lw::PosixProcessRunner processes;
    const lw::SystemTools tools(lw::InstallationLayout::forExecutable(system.executablePath()));
    lw::OpenSSLCodeSigningServices codeSigning(fileSystem, tools.layout().codeSigningAnchors());
    lw::Platform platform{fileSystem, system, processes, codeSigning, tools};

    const std::string archive = argv[1];
    const std::string destination = argv[2];
    lw::UpdateArchiveEntryPolicy::validate(lw::listArchiveEntryNames(platform, archive));
    lw::listArchiveEntryAttributes(platform, archive);
    fileSystem.createDirectory(destination, 0700, false);
    lw::extractArchive(platform, archive, destination);
    lw::verifyExtractedLayout(platform, destination, destination + "/Lumenweaver.app");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
    return 1;
  }
}
