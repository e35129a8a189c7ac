#include "retrieval/updater_service_error.h"

namespace lw {

std::string_view errorDescription(UpdaterServiceError error) noexcept {
  switch (error) {
    case UpdaterServiceError::insecureFeedURL:
      return "The update feed does not use a secure HTTPS URL.";
    case UpdaterServiceError::invalidResponse:
      return "The update service returned an invalid response.";
    case UpdaterServiceError::manifestTooLarge:
      return "The update manifest exceeded the safety limit.";
    case UpdaterServiceError::artifactTooLarge:
      return "The update artifact exceeded the safety limit.";
    case UpdaterServiceError::downloadFailed:
      return "The update could not be downloaded.";
  }
  return "The update could not be downloaded.";
}

}  // namespace lw
