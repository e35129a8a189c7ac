#include "platform/posix/tree_mode_normalisation.h"

#include <memory>

namespace lw {

namespace {

bool needsNarrowing(std::uint32_t permissions) { return (permissions & unsharedModeBits) != 0; }

}  // namespace

void clearUnsharedModeBits(Directory& root) {
  // The directory's own mode first: from then on nobody else may add or rename
  // anything in it while the walk goes on below.
  const std::uint32_t own = root.status().permissions;
  if (needsNarrowing(own)) root.setPermissions(own & ~unsharedModeBits);
  for (const DirectoryEntry& entry : root.list()) {
    if (entry.kind == FileKind::directory) {
      clearUnsharedModeBits(*root.openDirectory(entry.name));
    } else if (entry.kind != FileKind::symbolicLink) {
      const std::uint32_t permissions = root.itemStatus(entry.name).permissions;
      if (needsNarrowing(permissions))
        root.setItemPermissions(entry.name, permissions & ~unsharedModeBits);
    }
  }
}

}  // namespace lw
