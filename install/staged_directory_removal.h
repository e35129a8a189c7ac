#pragma once
// Taking the staged update directory S out of its place after a successful install:
// one rename, inside the staging directory, to a hidden name of this run, so that S is
// either whole or gone, never half-removed under its own name. The hidden tree is then
// removed through its descriptor when the caller runs the removals; what a killed run
// leaves under such a name is swept by a later run.

#include <string>
#include <string_view>

#include "install/pending_removals.h"
#include "platform/platform.h"

namespace lw {

// ".Lumenweaver.removed.<UUID>", beside S in the staging directory.
inline constexpr std::string_view removedStagedPrefix = ".Lumenweaver.removed.";

// Renames S aside, held open and locked, and returns it to be removed. Never fails:
// S that cannot be opened, locked or renamed stays where it is, as litter.
PendingRemovals setStagedDirectoryAside(Platform& platform,
                                        const std::string& stagedDirectory) noexcept;

}  // namespace lw
