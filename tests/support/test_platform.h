#pragma once
// A Platform for tests: the caller's file system and system services (real, fake or
// forwarding), the real process runner, and the tool table and code-signing anchors
// of the build tree's installation (bin/ beside libexec/ and share/).

#include "platform/linux/process_runner.h"
#include "platform/platform.h"
#include "standin/openssl_code_signing.h"

namespace lw::test {

struct TestPlatform {
  TestPlatform(FileSystem& fileSystem, SystemServices& system)
      : tools(InstallationLayout::forExecutable(system.executablePath())),
        codeSigning(fileSystem, tools.layout().codeSigningAnchors()),
        platform{fileSystem, system, processes, codeSigning, tools} {}
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  SystemTools tools;
  PosixProcessRunner processes;
  OpenSSLCodeSigningServices codeSigning;
  Platform platform;
};

}  // namespace lw::test
