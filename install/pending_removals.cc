#include "install/pending_removals.h"

#include <system_error>
#include <utility>

namespace lw {

void removeHeldTree(Directory& parent, const std::string& name, Directory& held, unsigned threads) {
  held.removeContents(threads);
  parent.removeEmptyDirectory(name, held.status().identity);
}

bool lockForThisRun(Directory& held) {
  try {
    return held.tryLock(LockKind::exclusive);
  } catch (const std::system_error&) {
    return true;
  }
}

void PendingRemovals::add(std::shared_ptr<Directory> parent, std::string name,
                          std::unique_ptr<Directory> held) {
  trees_.push_back(Tree{std::move(parent), std::move(name), std::move(held)});
}

void PendingRemovals::append(PendingRemovals&& other) {
  for (Tree& tree : other.trees_) trees_.push_back(std::move(tree));
  other.trees_.clear();
}

std::vector<std::string> PendingRemovals::names() const {
  std::vector<std::string> names;
  for (const Tree& tree : trees_) names.push_back(tree.name);
  return names;
}

void PendingRemovals::run(unsigned threads) noexcept {
  for (Tree& tree : trees_) {
    try {
      removeHeldTree(*tree.parent, tree.name, *tree.held, threads);
    } catch (...) {
      // Stays under its hidden name for a later run's sweep.
    }
    // The lock that kept a sweep away ends with the handle.
    tree.held.reset();
  }
  trees_.clear();
}

}  // namespace lw
