#include "standin/bundle_seal.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "platform/posix/file_hashing.h"

namespace lw::BundleSeal {
namespace {

std::vector<std::string> absolutePaths(const std::string& bundle,
                                       const std::vector<std::string>& relative) {
  std::vector<std::string> paths;
  paths.reserve(relative.size());
  for (const std::string& path : relative) paths.push_back(paths::join(bundle, path));
  return paths;
}

}  // namespace

std::vector<std::string> sealableFiles(FileSystem& fileSystem, const std::string& bundle) {
  std::vector<std::string> files;
  // Relative directories still to list; a loop rather than recursion, so a deep tree
  // cannot exhaust the stack.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    for (const DirectoryEntry& entry :
         fileSystem.listDirectory(directory.empty() ? bundle : paths::join(bundle, directory))) {
      std::string path = directory.empty() ? entry.name : directory + "/" + entry.name;
      switch (entry.kind) {
        case FileKind::directory:
          pending.push_back(std::move(path));
          break;
        case FileKind::regular:
          if (!CodeResources::isInsideSignatureDirectory(path)) files.push_back(std::move(path));
          break;
        case FileKind::symbolicLink:
          throw std::system_error(ELOOP, std::generic_category());
        case FileKind::other:
          throw std::system_error(EOPNOTSUPP, std::generic_category());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

CodeResourcesDocument sealOf(FileSystem& fileSystem, const std::string& bundle,
                             std::string identifier) {
  std::vector<std::string> files = sealableFiles(fileSystem, bundle);
  for (const std::string& path : files)
    if (!CodeResources::isSealablePath(path)) throw std::invalid_argument("unsealable name");
  std::vector<std::string> digests =
      hashing::sha256HexOfFiles(fileSystem, absolutePaths(bundle, files));
  CodeResourcesDocument document;
  document.identifier = std::move(identifier);
  document.files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    document.files.emplace_back(std::move(files[i]), std::move(digests[i]));
  return document;
}

bool matches(FileSystem& fileSystem, const std::string& bundle,
             const CodeResourcesDocument& document) {
  // The tree first: an unlisted file, a missing one or a stray link is found without
  // reading a byte of content.
  const std::vector<std::string> files = sealableFiles(fileSystem, bundle);
  if (files.size() != document.files.size()) return false;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i] != document.files[i].first) return false;

  const std::vector<std::string> digests =
      hashing::sha256HexOfFiles(fileSystem, absolutePaths(bundle, files));
  for (std::size_t i = 0; i < files.size(); ++i)
    if (digests[i] != document.files[i].second) return false;
  return true;
}

}  // namespace lw::BundleSeal
