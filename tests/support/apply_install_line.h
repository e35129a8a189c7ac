#pragma once
// The apply-install command line, built in one place from the values a test cares
// about; the installed release defaults to the one the tests install: 2.3.0 (300) of
// the test application, checked against the test key.
//
//   runProgram(installation.program(),
//              applyInstallLine({.stagedDirectory = staged,
//                                .preparationDirectory = preparation,
//                                .installedApp = installed,
//                                .parentPid = "4242",
//                                .resultFile = resultFile}));

#include <string>
#include <vector>

#include "support/manifest_fixture.h"
#include "support/test_identity.h"

namespace lw::test {

struct ApplyInstallOptions {
  std::string publicKey = testSigningKey().publicKeyBase64;
  std::string applicationIdentifier = appIdentifier;
  std::string currentVersion = "2.3.0";
  std::string currentBuild = "300";
  std::string stagedDirectory;
  std::string preparationDirectory;
  std::string installedApp;
  std::string parentPid;
  std::string resultFile;
};

// "apply-install" and every option, in the order the program documents them.
std::vector<std::string> applyInstallLine(const ApplyInstallOptions& options);

}  // namespace lw::test
