#pragma once
// The one way the installer starts a system tool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lw {

// Runs the tool at its absolute path with exactly `arguments` through
// platform.processes, with the fixed tool environment; returns all it wrote to
// standard output. A non-zero exit status, death by a signal or more than outputLimit
// bytes -> UpdateInstallError::invalidApplicationBundle (exactly the limit passes).
// A tool that cannot be started -> the platform's std::system_error, unchanged.
// The tool starts with every signal at its default, none blocked, and this process's
// file-creation mask unless `mask` gives it another.
std::string runExternalTool(Platform& platform, const std::string& toolPath,
                            const std::vector<std::string>& arguments, std::size_t outputLimit,
                            std::optional<std::uint32_t> mask = std::nullopt);
std::string runExternalTool(Platform& platform, const ToolInvocation& invocation,
                            std::size_t outputLimit,
                            std::optional<std::uint32_t> mask = std::nullopt);

}  // namespace lw
