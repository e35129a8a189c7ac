#pragma once

#include <string>

#include "app/install_result_record.h"
#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view installResultFileName = "last-install-result.json";

// Creates the directory holding resultFile with any missing parents (0700; an existing
// one is used unchanged), then replaces resultFile atomically with the canonical record
// (0600, no trailing line feed). Raises the platform's error; a failed write leaves any
// earlier result file as it was.
void writeInstallResult(Platform& platform, const InstallResultRecord& record,
                        const std::string& resultFile);

}  // namespace lw
