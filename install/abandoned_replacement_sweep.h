#pragma once
// Removing what killed apply-install runs left behind: each of those pieces can be a
// whole copy of the application, and no other run would ever clean it.
//
// Only the program's own names are touched, only items of the user, and only those that
// no live run holds: every run keeps a lock on the trees it builds or sets aside (the
// copy, the previous application, S under its hidden name) until they are removed, and
// makes a new one while holding its directory shared, while a sweep holds the directory
// exclusively. Trees are removed through their own descriptors.

#include <string>

#include "platform/platform.h"

namespace lw::UpdateInstaller {

// Call only after a successful install, when I is the verified new application (so no
// hidden item beside it can be the last copy of an application). Removes:
//   in D: ".Lumenweaver.incoming.*" and ".Lumenweaver.backup.*" directories;
//   in the staging directory (S's parent): ".Lumenweaver.removed.*" directories and
//   ".last-install-result.json.tmp-*" files.
// Never fails; what cannot be removed now stays for a later run.
void sweepAbandonedReplacements(Platform& platform, const std::string& installedApplication,
                                const std::string& stagedDirectory) noexcept;

}  // namespace lw::UpdateInstaller
