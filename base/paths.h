#pragma once
// Lexical path helpers: nothing here touches the file system.

#include <optional>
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
// A path split into the directory that holds its final component and that component.
// "name" -> (".", "name"); "/name" -> ("/", "name"); trailing "/" are ignored. No value
// for "" or when there is no final name ("/", ".", "..").
struct DirectoryAndName {
  std::string directory;
  std::string name;
};
std::optional<DirectoryAndName> splitLast(std::string_view path);
// Every piece between "/" is a real name: none empty, none "." or "..". So "" and any
// path with a leading, trailing or doubled "/" fail too: what passes can only name an
// item at or below the directory it is read against.
bool hasOnlyPlainComponents(std::string_view relativePath);
// a + "/" + name, without doubling a "/".
std::string join(std::string_view directory, std::string_view name);

}  // namespace lw::paths
