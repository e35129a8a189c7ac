#pragma once
// The only part of the program that talks to the network: HTTPS GETs through libcurl
// with no persisted state, no cookies, no credentials, no proxy, no environment input,
// and the redirect decision applied to every hop by our own redirect loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "retrieval/updater_service_error.h"
#include "security/release_limits.h"
#include "security/url.h"

namespace lw {

inline constexpr std::int64_t maximumManifestBytes = 1'048'576;

// A transport failure (connection, TLS, timeout, too many redirects). Carries no
// sentence: the caller sees the fallback.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdaterServiceTimeouts {
  std::chrono::milliseconds stall{30'000};     // longest wait for more data
  std::chrono::milliseconds request{60'000};   // one request
  std::chrono::milliseconds transfer{300'000}; // a whole transfer
};

class UpdaterService {
 public:
  explicit UpdaterService(FileSystem& fileSystem, UpdaterServiceTimeouts timeouts = {});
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
