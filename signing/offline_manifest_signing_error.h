#pragma once

#include <string_view>

#include "base/updater_error.h"

namespace lw {

enum class OfflineManifestSigningError {
  unsafePrivateKeyFile,
  malformedPrivateKey,
  unsafeOutputPath,
};

std::string_view errorDescription(OfflineManifestSigningError error) noexcept;

}  // namespace lw
