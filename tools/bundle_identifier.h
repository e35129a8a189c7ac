#pragma once
#include <string>

#include "platform/file_system.h"

namespace lw::tools {

// The text value of CFBundleIdentifier in BUNDLE/Contents/Info.plist; throws ToolError
// when there is none.
std::string bundleIdentifierOf(FileSystem& fileSystem, const std::string& bundle);

}  // namespace lw::tools
