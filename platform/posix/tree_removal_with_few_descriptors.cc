#include "platform/posix/tree_removal_with_few_descriptors.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace lw {

namespace {

// Empties `directory` of everything but directories; names the first directory left.
std::optional<std::string> removeAllButDirectories(Directory& directory) {
  std::optional<std::string> subdirectory;
  for (const DirectoryEntry& entry : directory.list()) {
    if (entry.kind != FileKind::directory) {
      directory.removeTree(entry.name);  // unlinks a file or a link, nothing more
    } else if (!subdirectory) {
      subdirectory = entry.name;
    }
  }
  return subdirectory;
}

// A directory of ours that its mode keeps closed (0000 from an archive, say) is opened
// to its owner first; the removal takes it away anyway.
std::unique_ptr<Directory> openForRemoval(Directory& parent, const std::string& name) {
  try {
    return parent.openDirectory(name);
  } catch (const std::system_error& error) {
    if (error.code().value() != EACCES) throw;
  }
  parent.setItemPermissions(name, 0700);
  return parent.openDirectory(name);
}

// The directory reached from top by following trail (each step closes the one before).
std::unique_ptr<Directory> walk(std::unique_ptr<Directory> top,
                                const std::vector<std::string>& trail, std::size_t steps) {
  for (std::size_t step = 0; step < steps; ++step) top = top->openDirectory(trail[step]);
  return top;
}

}  // namespace

void removeTreeWithFewDescriptors(Directory& parent, const std::string& name) {
  // Each round goes down to a directory with no directory inside, empties it and
  // removes it from its parent; the tree shrinks by one directory per round.
  while (true) {
    std::unique_ptr<Directory> top;
    try {
      top = parent.openDirectory(name);
    } catch (const std::system_error& error) {
      if (error.code().value() == ENOENT) return;
      // Not a directory, or a link: removed as the item it is.
      if (error.code().value() != ENOTDIR && error.code().value() != ELOOP) throw;
      parent.removeTree(name);
      return;
    }
    std::vector<std::string> trail;  // names from `name` down to the current directory
    std::unique_ptr<Directory> current = std::move(top);
    while (const std::optional<std::string> subdirectory = removeAllButDirectories(*current)) {
      trail.push_back(*subdirectory);
      current = openForRemoval(*current, *subdirectory);
    }
    current.reset();
    if (trail.empty()) {
      parent.removeTree(name);  // empty by now: one descriptor
      return;
    }
    const std::string last = trail.back();
    walk(parent.openDirectory(name), trail, trail.size() - 1)->removeTree(last);
  }
}

}  // namespace lw
