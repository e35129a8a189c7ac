#include "archive_checks.h"

#include <exception>
#include <system_error>

#include "install/update_archive.h"
#include "install/update_install_error.h"
#include "platform/paths.h"
#include "platform/termination.h"
#include "scratch_directory.h"

namespace lw::tools {
namespace {

constexpr const char* archiveCheckNames[] = {"archive entry names", "archive entry types",
                                             "extraction", "unpacked layout"};

// The installer's refusal of one step, in words; a platform error as its message.
template <typename Step>
std::optional<std::string> refusal(Step step, const std::function<std::string(UpdateInstallError)>& explain) {
  try {
    step();
    return std::nullopt;
  } catch (const CaseError<UpdateInstallError>& error) {
    return explain(error.errorCase());
  } catch (const std::system_error& error) {
    return "cannot be read: " + error.code().message();
  }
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

}  // namespace

BundleReport checkArchive(Platform& platform, const std::string& archive,
                          const CandidateExpectations& expected,
                          const std::function<void(const std::string& candidate)>& whileUnpacked) {
  BundleReport report;
  auto record = [&](int index, const std::optional<std::string>& problem) {
    report.checks.push_back({archiveCheckNames[index], problem ? Verdict::failed : Verdict::passed,
                             problem.value_or("")});
    Termination::throwIfRequested();
    return !problem;
  };
  auto finish = [&] {
    // Each check after the failed one, and the bundle's, did not run.
    for (std::size_t i = report.checks.size(); i < std::size(archiveCheckNames); ++i)
      report.checks.push_back({archiveCheckNames[i], Verdict::notChecked, ""});
    for (const std::string& name : bundleCheckNames())
      report.checks.push_back({name, Verdict::notChecked, ""});
    report.valid = false;
    return report;
  };

  std::vector<std::string> names;
  const bool named = record(0, refusal([&] {
    names = listArchiveEntryNames(platform, archive);
    UpdateArchiveEntryPolicy::validate(names);
  }, [&](UpdateInstallError error) -> std::string {
    if (error == UpdateInstallError::invalidApplicationBundle)
      return "zipinfo cannot list it: it is missing, not a zip archive, or empty";
    if (names.empty()) return "it holds no entry (or its names are not UTF-8)";
    return "the entry \"" + firstRefusedName(names) +
           "\" lies outside Lumenweaver.app/: every entry must be Lumenweaver.app or below it, "
           "with no absolute path, backslash, control character, or empty, \".\" or \"..\" "
           "component";
  }));
  if (!named) return finish();
  const bool typed = record(1, refusal([&] { listArchiveEntryAttributes(platform, archive); },
                                       [](UpdateInstallError error) -> std::string {
    if (error == UpdateInstallError::invalidApplicationBundle) return "zipinfo cannot list it";
    return "an entry is neither a plain file nor a directory (a symbolic link?): zip the "
           "bundle without -y, and seal no links";
  }));
  if (!typed) return finish();

  // Only now is anything written, as in prepare-install.
  ScratchDirectory scratch(platform.fileSystem);
  const std::string candidate = paths::join(scratch.path(), std::string(archivedBundleName));
  const bool extracted = record(2, refusal([&] { extractArchive(platform, archive, scratch.path()); },
                                           [](UpdateInstallError) -> std::string {
    return "unzip could not unpack it";
  }));
  if (!extracted) return finish();
  const bool laidOut = record(3, refusal([&] { verifyExtractedLayout(platform, scratch.path(), candidate); },
                                         [](UpdateInstallError error) -> std::string {
    if (error == UpdateInstallError::unsafeArchive)
      return "unpacked, Lumenweaver.app holds a symbolic link or a directory that cannot be read";
    return "it must unpack to exactly one item, the directory Lumenweaver.app";
  }));
  if (!laidOut) return finish();

  BundleReport bundle = checkBundle(platform, candidate, expected);
  Termination::throwIfRequested();
  for (CheckResult& check : bundle.checks) report.checks.push_back(std::move(check));
  report.valid = bundle.valid;
  if (report.valid && whileUnpacked) whileUnpacked(candidate);
  return report;
}

}  // namespace lw::tools
