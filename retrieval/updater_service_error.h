#pragma once

#include <string_view>

#include "base/updater_error.h"

namespace lw {

enum class UpdaterServiceError {
  insecureFeedURL,
  invalidResponse,
  manifestTooLarge,
  artifactTooLarge,
  downloadFailed,  // no operation raises it; kept for its sentence
};

std::string_view errorDescription(UpdaterServiceError error) noexcept;

}  // namespace lw
