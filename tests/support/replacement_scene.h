#pragma once
// Shared set-up for the replacement tests: an installed and a candidate bundle on disk,
// a code-signing service and tool runner whose verdicts the test chooses per bundle path,
// and a file-system chain that fails chosen calls and records every mutating one.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/application_replacement.h"
#include "platform/platform.h"
#include "platform/posix/file_system.h"
#include "platform/system_tools.h"
#include "support/fake_system_services.h"
#include "support/fault_injecting_file_system.h"
#include "support/recording_file_system.h"
#include "support/replacement_bundles.h"
#include "support/replacement_steps.h"
#include "support/replacement_verdicts.h"
#include "support/temp_directory.h"
#include "support/test_identity.h"
#include "support/test_platform.h"
#include "support/tree_snapshot.h"

namespace lw::test {

// An installed 2.3.0 (300) in D, a candidate 2.4.0 (317) elsewhere, and a Platform built
// from the verdict fakes and the system fake over the real file system. One per test case
// (or table row).
struct ReplacementScene {
  ReplacementScene() {
    // A fixed UUID, so hidden names are known; a probe and a monotonic clock the test
    // controls (sleeping advances the clock); every probe goes into `events`. The
    // scripted probe answers for the parent: no pidfd wait on a made-up identifier.
    system.uuid = replacementUUID;
    system.probe = [](std::int32_t) { return ESRCH; };
    system.probeEvents = &events;
    system.waitAnswer = ProcessExitWait::unavailable;
    system.scriptClock();
    writeTestBundle(installed, "2.3.0", 300);
    writeTestBundle(candidate, "2.4.0", 317, 4);
    previousTree = snapshotOf(installed);
    newTree = snapshotOf(candidate);
    codeSigning.sealed = {previousTree, newTree};
  }

  BundleExpectations expected() const {
    return {appIdentifier, "2.4.0", 317, teamIdentifier, true};
  }
  static std::string incomingName() {
    return std::string(".Lumenweaver.incoming.") + replacementUUID + ".app";
  }
  static std::string backupName() {
    return std::string(".Lumenweaver.backup.") + replacementUUID + ".app";
  }
  std::string incoming() const { return destination + "/" + incomingName(); }
  std::vector<std::string> steps() const { return describeSteps(recording.steps(), temp.path()); }
  // Every exchange fails with EINVAL, as on file systems that cannot swap two names.
  void withoutExchange() { faults.inject({FileOperation::exchangeItems, EINVAL, 0}); }
  std::string backup() const { return destination + "/" + backupName(); }

  // Holds I, replaces it and removes what the replacement set aside, as a run does.
  void replace(const std::string& installedPath) {
    HeldApplication held = openInstalledApplication(platform, installedPath);
    replaceApplication(platform, held, candidate, expected()).run(1);
  }
  void replace() { replace(installed); }

  TempDirectory temp;
  std::string destination = temp / "Applications";
  std::string installed = destination + "/Lumenweaver.app";
  std::string candidate = temp / "prep/Lumenweaver.app";
  TreeSnapshot previousTree;
  TreeSnapshot newTree;

  std::vector<std::string> events;  // probes and Gatekeeper runs, in order
  PosixFileSystem posix;
  FaultInjectingFileSystem faults{posix};
  RecordingFileSystem recording{faults};
  DestinationGate fileSystem{recording, recording};
  FakeSystemServices system;  // UUIDs, probes and the clock under the test's control
  SealCheckingCodeSigning codeSigning;
  AssessmentRecordingRunner tools{events};
  SystemTools toolTable{InstallationLayout::forExecutable(system.executablePath())};
  Platform platform{fileSystem, system, tools, codeSigning, toolTable};
};

}  // namespace lw::test
