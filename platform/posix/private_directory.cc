#include "platform/private_directory.h"

#include <utility>

#include "platform/posix/tree_removal_with_few_descriptors.h"

namespace lw {

PrivateDirectory::PrivateDirectory(Directory& parent, std::string name)
    : parent_(&parent),
      name_(std::move(name)),
      directory_(parent.createDirectory(name_, privateDirectoryMode)) {}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : parent_(std::exchange(other.parent_, nullptr)),
      name_(std::move(other.name_)),
      directory_(std::move(other.directory_)) {}

PrivateDirectory::~PrivateDirectory() {
  if (!parent_) return;
  // Whatever broke the work may break the removal too: a tree that ran the process out
  // of descriptors defeats a removal holding one per level, so a failed removal is
  // tried once more with one that holds a few at any depth.
  try {
    parent_->removeTree(name_);
    return;
  } catch (...) {
  }
  try {
    removeTreeWithFewDescriptors(*parent_, name_);
  } catch (...) {
  }
}

}  // namespace lw
