#pragma once
// Emptying a directory tree on several threads, relative to open descriptors only.
// Internal to platform/.

namespace lw::posix {

// Removes everything inside the open directory `directory` (which itself stays), as
// removeTreeAt removes a tree: links unlinked, never followed; directories of ours
// without owner permission granted it first. Each directory below is opened from its
// parent's descriptor, emptied, closed and removed by rmdir through that descriptor.
// Up to `threads` threads (0 counts as 1) take directories from one shared stack, the
// most recently found first, so the open descriptors stay near depth x threads. Goes
// on past a failure and throws the first one at the end.
void removeContentsInParallel(int directory, unsigned threads);

}  // namespace lw::posix
