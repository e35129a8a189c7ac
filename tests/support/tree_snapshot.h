#pragma once
// What a tree holds, for asserting that a run left nothing new and changed nothing:
// every item below a root (links not followed) with its kind, mode and, for regular
// files, size and SHA-256; for links, their text.

#include <map>
#include <string>

namespace lw::test {

using TreeSnapshot = std::map<std::string, std::string>;  // relative path -> description

TreeSnapshot snapshotTree(const std::string& root);
// The items added, removed or changed between two snapshots, one per line ("" if none).
std::string treeDifference(const TreeSnapshot& before, const TreeSnapshot& after);

}  // namespace lw::test
