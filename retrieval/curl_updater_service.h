#pragma once
// The update service over HTTPS through libcurl, with no persisted state, no cookies,
// no credentials, no proxy, no environment input, and the redirect decision applied
// to every hop by our own redirect loop. Transport failures (connection, TLS, timeout,
// too many redirects) are TransportError.

#include <string>

#include "platform/file_system.h"
#include "retrieval/https_transfer.h"
#include "retrieval/updater_service.h"

namespace lw {

class CurlUpdaterService final : public UpdaterService {
 public:
  explicit CurlUpdaterService(FileSystem& fileSystem, HttpsTransferTimeouts timeouts = {});

  // Receiving stops as soon as the body passes the limit.
  std::string fetchManifest(const URL& feedURL) override;
  // The transfer is cancelled as soon as the body (or its declared length) passes the
  // limit.
  std::string downloadArtifact(const URL& artifactURL,
                               const std::string& downloadDirectory) override;

 private:
  FileSystem& fileSystem_;
  HttpsTransfer transfer_;  // one handle for both requests of a run
};

}  // namespace lw
