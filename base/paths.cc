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

std::string parent(std::string_view standardizedPath) {
  std::size_t slash = standardizedPath.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(standardizedPath.substr(0, slash));
}

std::string lastComponent(std::string_view standardizedPath) {
  std::size_t slash = standardizedPath.rfind('/');
  if (slash == std::string_view::npos) return std::string(standardizedPath);
  return std::string(standardizedPath.substr(slash + 1));
}

std::string join(std::string_view directory, std::string_view name) {
  std::string result(directory);
  if (result.empty() || result.back() != '/') result += '/';
  result += name;
  return result;
}

}  // namespace lw::paths
