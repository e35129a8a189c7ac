#pragma once

#include <string>

#include "platform/platform.h"

namespace lw {

// Starts the application again through the launcher (open -a APP), detached, with the
// environment this program was started with, and does not wait for it. Never raises:
// a launcher that cannot be started changes nothing about the run's outcome.
void relaunchApplication(Platform& platform, const std::string& application) noexcept;

}  // namespace lw
