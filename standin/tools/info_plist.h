#pragma once
// One text entry of a bundle's Contents/Info.plist (XML or binary), for the tools.

#include <optional>
#include <string>

#include "platform/file_system.h"

namespace lw::tools {

// The value of `key` in BUNDLE/Contents/Info.plist when it is text; no value when the
// key is absent or of another kind. Read as the installer reads it
// (platform/property_list_file.h): std::system_error when the file cannot be read, and
// std::runtime_error when it is not a property list with a dictionary at its root.
std::optional<std::string> infoPlistText(FileSystem& fileSystem, const std::string& bundle,
                                         const std::string& key);

}  // namespace lw::tools
