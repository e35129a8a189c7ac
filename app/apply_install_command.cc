// apply-install: the application has started this run and is quitting. Its outcome
// goes into the result file, because nobody reads standard output any more by the time
// it is known; the application is started again whatever happened.

#include <exception>

#include "app/application_relaunch.h"
#include "app/command_drivers.h"
#include "app/install_result_file.h"
#include "app/install_result_record.h"
#include "install/abandoned_replacement_sweep.h"
#include "install/update_installer.h"

namespace lw {

namespace {

InstallResultRecord resultRecord(Platform& platform, const std::exception_ptr& failure) {
  InstallResultRecord record;
  record.succeeded = !failure;
  if (failure) {
    const auto sentence = sentenceOf(failure);
    record.message = std::string(sentence ? *sentence : installFailedFallbackMessage);
  } else {
    record.message = std::string(installSucceededMessage);
  }
  record.completedAt = platform.system.wallClockNow();
  return record;
}

}  // namespace

std::optional<JsonObject> runApplyInstall(const Arguments& arguments, Platform& platform) {
  // A command line that does not parse records nothing and relaunches nothing.
  const ApplyInstallCommand command = ApplyInstallCommand::parse(arguments);

  std::exception_ptr failure;
  PendingRemovals removals;
  try {
    removals = UpdateInstaller::applyInstall(
        platform, command.preparationDirectory, command.stagedDirectory, command.installed,
        command.installedApplication, command.parentProcessIdentifier);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    // "succeeded" is only ever true in a record that was actually stored: if it cannot
    // be, the run is a failure, reported with the write's own error.
    try {
      writeInstallResult(platform, resultRecord(platform, nullptr), command.resultFile);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    try {
      writeInstallResult(platform, resultRecord(platform, failure), command.resultFile);
    } catch (...) {
      // The failure itself is still printed below.
    }
  }

  relaunchApplication(platform, command.installedApplication);
  // The previous application and the staged update are already out of their places;
  // removing them is nothing the user waits for, so it comes after the relaunch.
  removals.run();
  // With the new application verified in place, nothing hidden beside it is the last
  // copy of an application: what killed runs left can go.
  if (!failure)
    UpdateInstaller::sweepAbandonedReplacements(platform, command.installedApplication,
                                                command.stagedDirectory);
  if (failure) std::rethrow_exception(failure);
  return std::nullopt;
}

}  // namespace lw
