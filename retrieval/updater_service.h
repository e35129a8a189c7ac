#pragma once
// The only part of the program that talks to the network: HTTPS GETs through libcurl
// with no persisted state, no cookies, no credentials, no proxy, no environment input,
// and the redirect decision applied to every hop by our own redirect loop.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "retrieval/https_transfer.h"
#include "retrieval/updater_service_error.h"
#include "security/url.h"

namespace lw {

namespace ArtifactDownloadSizePolicy {
inline constexpr std::int64_t maximumBytes = 536'870'912;
constexpr bool allows(std::int64_t byteCount) {
  return byteCount >= 0 && byteCount <= maximumBytes;
}
}  // namespace ArtifactDownloadSizePolicy

inline constexpr std::int64_t maximumManifestBytes = 1'048'576;

class UpdaterService {
 public:
  explicit UpdaterService(FileSystem& fileSystem, HttpsTransferTimeouts timeouts = {});
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  // The body of a 200 response, at most maximumManifestBytes; receiving stops as soon
  // as the body passes that limit.
  std::string fetchManifest(const URL& feedURL);
  // Streams the body into a new 0600 file inside downloadDirectory (a private
  // directory the caller owns) and returns its path. Any failure removes the file.
  std::string downloadArtifact(const URL& artifactURL, const std::string& downloadDirectory);

  static bool isSecureRemoteURL(const URL& url);

 private:
  struct Session;
  FileSystem& fileSystem_;
  std::unique_ptr<Session> session_;
};

}  // namespace lw
