#include "base/paths.h"

#include <vector>

namespace lw::paths {

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string standardized(std::string_view absolutePath) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= absolutePath.size()) {
    std::size_t end = absolutePath.find('/', start);
    if (end == std::string_view::npos) end = absolutePath.size();
    std::string_view component = absolutePath.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  std::string result;
  for (auto component : components) {
    result += '/';
    result += component;
  }
  return result.empty() ? "/" : result;
}

namespace {

// The one place a path is cut at its last "/": what comes before it ("/" when that is
// the root, nothing when there is no "/"), and what follows.
struct LastSlashSplit {
  std::optional<std::string_view> directory;
  std::string_view name;
};

LastSlashSplit splitAtLastSlash(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::nullopt, path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string parent(std::string_view standardizedPath) {
  return std::string(splitAtLastSlash(standardizedPath).directory.value_or("/"));
}

std::string lastComponent(std::string_view standardizedPath) {
  return std::string(splitAtLastSlash(standardizedPath).name);
}

std::optional<DirectoryAndName> splitLast(std::string_view path) {
  if (path.empty()) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const LastSlashSplit split = splitAtLastSlash(path);
  if (split.name.empty() || split.name == "." || split.name == "..") return std::nullopt;
  return DirectoryAndName{std::string(split.directory.value_or(".")), std::string(split.name)};
}

bool hasOnlyPlainComponents(std::string_view relativePath) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relativePath.find('/', start);
    const std::string_view piece = relativePath.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string join(std::string_view directory, std::string_view name) {
  std::string result(directory);
  if (result.empty() || result.back() != '/') result += '/';
  result += name;
  return result;
}

}  // namespace lw::paths
