#pragma once
// Looking for symbolic links in a directory tree without ever following one.

#include <string>

namespace lw {

enum class LinkScanFinding {
  none,                 // everything below the root is a directory or something else, no link
  symbolicLink,         // the root, or an item anywhere below it, is a symbolic link
  unreadableDirectory,  // a directory below the root cannot be opened or listed
  rootUnavailable,      // the root cannot be opened as a directory (missing, not one, no access)
};

// Looks at every item below the directory at `root`, depth first, hidden ones included,
// and stops at the first finding. Each directory is opened relative to the already open
// parent and never through a link (O_NOFOLLOW), so nothing planted in the tree can
// redirect the walk, and a directory that cannot be read is a finding, never skipped:
// what cannot be looked at could hide a link. Throws std::system_error when the kind of
// an item cannot be read or a directory listing fails for another reason than access.
// Holds one descriptor per level of depth.
LinkScanFinding scanTreeForSymbolicLinks(const std::string& root);

}  // namespace lw
