// Placeholder until the tree operations land: each one refuses.
#include <cerrno>
#include <system_error>

#include "platform/file_system.h"

namespace lw {

namespace {
[[noreturn]] void unavailable() { throw std::system_error(ENOSYS, std::generic_category()); }
}  // namespace

std::vector<DirectoryEntry> PosixFileSystem::listDirectory(const std::string&) { unavailable(); }
void PosixFileSystem::copyTree(const std::string&, const std::string&) { unavailable(); }
bool PosixFileSystem::isWritable(const std::string&) { unavailable(); }
void PosixFileSystem::renameWithoutReplacing(const std::string&, const std::string&) {
  unavailable();
}
void PosixFileSystem::exchangeItems(const std::string&, const std::string&) { unavailable(); }
void PosixFileSystem::synchronizeDirectory(const std::string&) { unavailable(); }

}  // namespace lw
