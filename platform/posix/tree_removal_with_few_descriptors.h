#pragma once
// Removing a directory tree of any depth with a handful of descriptors.

#include <string>

#include "platform/directory.h"

namespace lw {

// Removes `name` in `parent` (a file, or a directory with everything below it; links
// are removed, never followed; a missing name is not an error), holding no more than
// four descriptors of its own at once, whatever the depth. Directory::removeTree holds one per
// level, so a tree that exhausted the descriptor limit once can exhaust it again while it is
// removed; this one walks down again from `parent` by name for every directory it
// removes, so it costs depth x directories opens, and is the fallback for when the
// ordinary removal failed. Works only inside `parent`, by name, never through a link.
// Throws std::system_error on the first step that fails; what was removed stays
// removed.
void removeTreeWithFewDescriptors(Directory& parent, const std::string& name);

}  // namespace lw
