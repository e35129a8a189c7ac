#pragma once
// The update service: the only way the program reaches the network. It fetches the
// signed manifest and downloads the archive, decides nothing about their content, and
// refuses any URL that fails isSecureRemoteURL before a request is made.
// CurlUpdaterService (curl_updater_service.h) is the real one; tests of the drivers
// put a fake behind this interface.

#include <cstdint>
#include <string>

#include "retrieval/updater_service_error.h"
#include "security/release_limits.h"
#include "security/url.h"

namespace lw {

inline constexpr std::int64_t maximumManifestBytes = 1'048'576;

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;

  // The body of a 200 response, at most maximumManifestBytes. An insecure feed URL:
  // UpdaterServiceError::insecureFeedURL.
  virtual std::string fetchManifest(const URL& feedURL) = 0;
  // Streams the body into a new 0600 file inside downloadDirectory (a private
  // directory the caller owns) and returns its path; at most maximumBytes. Any failure
  // removes the file. An insecure URL: UpdateSecurityError::insecureArtifactURL.
  virtual std::string downloadArtifact(const URL& artifactURL,
                                       const std::string& downloadDirectory) = 0;
};

}  // namespace lw
