#pragma once
// Write-back begun while a tree is still being written, so that the flush that makes
// it durable afterwards finds little left to wait for. Internal to platform/.

#include <functional>

namespace lw::posix {

// Runs work on this thread. Meanwhile a thread of its own walks the tree below
// directoryDescriptor every tenth of a second and asks the kernel to start writing
// out what its regular files gained since the last walk (sync_file_range, which does
// not wait). Links are never followed and other kinds never opened. Best effort: a
// walk that fails is tried again at the next tick, and where no thread can be had,
// work simply runs. Whatever work throws is rethrown once the walking has stopped.
void writeBackWhile(int directoryDescriptor, const std::function<void()>& work);

}  // namespace lw::posix
