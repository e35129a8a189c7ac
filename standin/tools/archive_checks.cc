#include "standin/tools/archive_checks.h"

#include <exception>
#include <system_error>

#include "base/paths.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "platform/posix/termination.h"
#include "standin/tools/scratch_directory.h"

namespace lw::tools {
namespace {

constexpr const char* archiveCheckNames[] = {"archive entry names", "archive entry types",
                                             "extraction", "unpacked layout"};

// Each step is the installer's function; a refusal is its error case, put in words, and
// a platform error is named by its message.
using Problem = std::optional<std::string>;

std::string platformProblem(const std::system_error& error) {
  return "cannot be read: " + error.code().message();
}

// The first name the entry policy refuses on its own, for the message.
std::string firstRefusedName(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    try {
      UpdateArchiveEntryPolicy::validate({name});
    } catch (const CaseError<UpdateInstallError>&) {
      return name;
    }
  }
  return "";
}

Problem entryNamesProblem(Platform& platform, const std::string& archive) {
  std::vector<std::string> names;
  try {
    names = listArchiveEntryNames(platform, archive);
    UpdateArchiveEntryPolicy::validate(names);
    return std::nullopt;
  } catch (const CaseError<UpdateInstallError>& error) {
    if (error.errorCase() == UpdateInstallError::invalidApplicationBundle)
      return "zipinfo cannot list it: it is missing, not a zip archive, or empty";
    if (names.empty()) return "it holds no entry (or its names are not UTF-8)";
    return "the entry \"" + firstRefusedName(names) +
           "\" lies outside Lumenweaver.app/: every entry must be Lumenweaver.app or below it, "
           "with no absolute path, backslash, control character, or empty, \".\" or \"..\" "
           "component";
  } catch (const std::system_error& error) {
    return platformProblem(error);
  }
}

Problem entryTypesProblem(Platform& platform, const std::string& archive) {
  try {
    listArchiveEntryAttributes(platform, archive);
    return std::nullopt;
  } catch (const CaseError<UpdateInstallError>& error) {
    if (error.errorCase() == UpdateInstallError::invalidApplicationBundle)
      return "zipinfo cannot list it";
    return "an entry is neither a plain file nor a directory (a symbolic link?): zip the bundle "
           "without -y, and seal no links";
  } catch (const std::system_error& error) {
    return platformProblem(error);
  }
}

Problem extractionProblem(Platform& platform, const std::string& archive,
                          const std::string& destination) {
  try {
    extractArchive(platform, archive, destination);
    return std::nullopt;
  } catch (const CaseError<UpdateInstallError>&) {
    return "unzip could not unpack it";
  } catch (const std::system_error& error) {
    return platformProblem(error);
  }
}

Problem layoutProblem(Platform& platform, const std::string& destination,
                      const std::string& candidate) {
  try {
    verifyExtractedLayout(platform, destination, candidate);
    return std::nullopt;
  } catch (const CaseError<UpdateInstallError>& error) {
    if (error.errorCase() == UpdateInstallError::unsafeArchive)
      return "unpacked, Lumenweaver.app holds a symbolic link or a directory that cannot be read";
    return "it must unpack to exactly one item, the directory Lumenweaver.app";
  } catch (const std::system_error& error) {
    return platformProblem(error);
  }
}

}  // namespace

BundleReport checkArchive(Platform& platform, const std::string& archive,
                          const CandidateExpectations& expected,
                          const std::function<void(const std::string& candidate)>& whileUnpacked) {
  BundleReport report;
  // Records the step's verdict; true when it passed.
  auto passed = [&](const Problem& problem) {
    const char* name = archiveCheckNames[report.checks.size()];
    report.checks.push_back(
        {name, problem ? Verdict::failed : Verdict::passed, problem.value_or("")});
    Termination::throwIfRequested();
    return !problem;
  };
  // After a failed step: the rest, and the bundle's checks, did not run.
  auto refused = [&] {
    for (std::size_t i = report.checks.size(); i < std::size(archiveCheckNames); ++i)
      report.checks.push_back({archiveCheckNames[i], Verdict::notChecked, ""});
    for (const std::string& name : bundleCheckNames())
      report.checks.push_back({name, Verdict::notChecked, ""});
    report.valid = false;
    return report;
  };

  if (!passed(entryNamesProblem(platform, archive)) ||
      !passed(entryTypesProblem(platform, archive)))
    return refused();
  // Only now is anything written, as in prepare-install.
  ScratchDirectory scratch(platform.fileSystem);
  const std::string candidate = paths::join(scratch.path(), std::string(archivedBundleName));
  if (!passed(extractionProblem(platform, archive, scratch.path())) ||
      !passed(layoutProblem(platform, scratch.path(), candidate)))
    return refused();

  BundleReport bundle = checkBundle(platform, candidate, expected);
  Termination::throwIfRequested();
  for (CheckResult& check : bundle.checks) report.checks.push_back(std::move(check));
  report.valid = bundle.valid;
  if (report.valid && whileUnpacked) whileUnpacked(candidate);
  return report;
}

}  // namespace lw::tools
