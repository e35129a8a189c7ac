#pragma once
// The verify command's report on a release archive, judged as a client's
// prepare-install judges it, through the installer's own functions in its order: the
// entry-name listing and policy, the long listing and the entry-type policy, and only
// then the extraction into a private directory of this run, the unpacked layout and
// the candidate bundle's checks (bundle_checks.h). The directory is removed before
// the report is returned, also when a check fails or a stop is requested.

#include <functional>
#include <string>

#include "platform/platform.h"
#include "standin/tools/bundle_checks.h"

namespace lw::tools {

// `whileUnpacked` runs with the unpacked candidate's path after a valid bundle report,
// before the directory goes (the verify command checks its --requirement there).
// Throws TerminationRequested when a stop was requested during the run.
BundleReport checkArchive(Platform& platform, const std::string& archive,
                          const CandidateExpectations& expected,
                          const std::function<void(const std::string& candidate)>& whileUnpacked);

}  // namespace lw::tools
