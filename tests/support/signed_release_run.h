#pragma once
// The steps before an apply-install run of the built program, done as the release
// engineer, check-and-stage and prepare-install would do them: a signed and notarized
// release bundle, its zip archive, the staged update for it and its preparation.
//
//   test::makeSignedRelease(signing, installed, "2.3.0", "300");
//   test::makeSignedRelease(signing, temp / "release/Lumenweaver.app", "2.4.0", "317");
//   staged = test::stageSignedArchive(test::zipApplicationIn(temp / "release", archive),
//                                     staging);
//   preparation = test::prepareThroughProgram(installation, staged, installed);

#include <string>

#include "support/code_signing_fixture.h"
#include "support/private_installation.h"

namespace lw::test {

// Lumenweaver.app of com.lumenweaver.desktop at `bundle`, signed and notarized.
void makeSignedRelease(CodeSigningFixture& signing, const std::string& bundle,
                       const std::string& version, const std::string& build);
// `archive`: the zip of parent/Lumenweaver.app, as a release engineer makes it.
std::string zipApplicationIn(const std::string& parent, const std::string& archive);
// The staged directory check-and-stage would leave in `staging` for the archive of the
// sample release, installed version 2.3.0 (300).
std::string stageSignedArchive(const std::string& archive, const std::string& staging);
// The preparation directory prepare-install prints for the staged directory; empty
// (and a test failure) when it fails.
std::string prepareThroughProgram(const PrivateInstallation& installation,
                                  const std::string& staged, const std::string& installed);

}  // namespace lw::test
