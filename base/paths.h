#pragma once
// Lexical path helpers: nothing here touches the file system.

#include <string>
#include <string_view>

namespace lw::paths {

bool isAbsolute(std::string_view path);
// Removes empty and "." components and resolves ".." against the component before
// it ("/.." stays "/"). The result has no trailing "/" unless it is "/".
std::string standardized(std::string_view absolutePath);
// "/a/b" -> "/a"; "/a" -> "/"; "/" -> "/". Expects a standardized path.
std::string parent(std::string_view standardizedPath);
// Last component ("" for "/"). Expects a standardized path.
std::string lastComponent(std::string_view standardizedPath);
// a + "/" + name, without doubling a "/".
std::string join(std::string_view directory, std::string_view name);

}  // namespace lw::paths
