#include "retrieval/curl_updater_service.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "security/update_security_error.h"

namespace lw {
namespace {

// The manifest is held in memory, so receiving stops at the first byte past the limit.
class ManifestSink final : public BodySink {
 public:
  bool acceptDeclaredLength(std::int64_t length) override { return length <= maximumManifestBytes; }
  bool consume(const char* data, std::size_t size) override {
    if (static_cast<std::int64_t>(body_.size() + size) > maximumManifestBytes) return false;
    body_.append(data, size);
    return true;
  }
  std::string& body() { return body_; }

 private:
  std::string body_;
};

// The new download file: created exclusively with 0600 inside the caller's private
// directory, and removed again unless kept, so no failure leaves a partial archive.
class DownloadFile {
 public:
  DownloadFile(FileSystem& fileSystem, const std::string& directory)
      : fileSystem_(fileSystem), created_(fileSystem.createUniqueFile(directory, "download-", 0600)) {}
  ~DownloadFile() {
    if (kept_) return;
    // Clean-up failures are ignored: the error being reported is the one that matters.
    try {
      fileSystem_.removeTree(created_.path);
    } catch (...) {
    }
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  WritableFile& file() { return *created_.file; }
  std::string keep() {
    kept_ = true;
    return created_.path;
  }

 private:
  FileSystem& fileSystem_;
  NewFile created_;
  bool kept_ = false;
};

// Streams the archive to the file and cancels the transfer once the running total
// (or the declared length) passes the limit. exceededLimit is kept behind a lock
// because it is the one piece of state the transfer's callbacks share with the
// operation that reads it afterwards.
class CappedDownloadSink final : public BodySink {
 public:
  explicit CappedDownloadSink(WritableFile& file) : file_(file) {}

  bool acceptDeclaredLength(std::int64_t length) override {
    if (ArtifactDownloadSizePolicy::allows(length)) return true;
    markExceeded();
    return false;
  }

  bool consume(const char* data, std::size_t size) override {
    if (!ArtifactDownloadSizePolicy::allows(written_ + static_cast<std::int64_t>(size))) {
      markExceeded();
      return false;
    }
    try {
      file_.write(std::string_view(data, size));
    } catch (const std::system_error&) {
      // Thrown again once the transfer has unwound, as the platform's own error.
      writeError_ = std::current_exception();
      return false;
    }
    written_ += static_cast<std::int64_t>(size);
    return true;
  }

  bool exceededLimit() {
    std::lock_guard<std::mutex> guard(lock_);
    return exceededLimit_;
  }
  const std::exception_ptr& writeError() const { return writeError_; }

 private:
  void markExceeded() {
    std::lock_guard<std::mutex> guard(lock_);
    exceededLimit_ = true;
  }

  WritableFile& file_;
  std::int64_t written_ = 0;
  std::exception_ptr writeError_;
  std::mutex lock_;
  bool exceededLimit_ = false;
};

}  // namespace

CurlUpdaterService::CurlUpdaterService(FileSystem& fileSystem, HttpsTransferTimeouts timeouts)
    : fileSystem_(fileSystem), transfer_(timeouts) {}

std::string CurlUpdaterService::fetchManifest(const URL& feedURL) {
  // libcurl parses the text again; both readings must agree before anything is sent.
  if (!isSecureRemoteURL(feedURL) || !curlReadsAsSecureRemoteURL(feedURL.text))
    raise(UpdaterServiceError::insecureFeedURL);
  ManifestSink sink;
  const HttpsResponse response = transfer_.get(feedURL.text, "application/json", sink);
  if (response.stoppedBySink) raise(UpdaterServiceError::manifestTooLarge);
  if (response.status != 200) raise(UpdaterServiceError::invalidResponse);
  return std::move(sink.body());
}

std::string CurlUpdaterService::downloadArtifact(const URL& artifactURL,
                                                 const std::string& downloadDirectory) {
  if (!isSecureRemoteURL(artifactURL) || !curlReadsAsSecureRemoteURL(artifactURL.text))
    raise(UpdateSecurityError::insecureArtifactURL);

  DownloadFile file(fileSystem_, downloadDirectory);
  CappedDownloadSink sink(file.file());
  HttpsResponse response;
  try {
    response = transfer_.get(artifactURL.text, "application/zip", sink);
  } catch (const TransportError&) {
    // Our own cancellation must never surface as the transfer's error.
    if (sink.exceededLimit()) raise(UpdaterServiceError::artifactTooLarge);
    throw;
  }
  if (sink.exceededLimit()) raise(UpdaterServiceError::artifactTooLarge);
  if (sink.writeError()) std::rethrow_exception(sink.writeError());

  if (response.status != 200) raise(UpdaterServiceError::invalidResponse);
  if (response.declaredLength > ArtifactDownloadSizePolicy::maximumBytes)
    raise(UpdaterServiceError::artifactTooLarge);
  // The size is read on the descriptor that was written, then the close reports any
  // write the kernel could not complete.
  const FileStatus status = file.file().status();
  file.file().close();
  if (status.kind != FileKind::regular || !ArtifactDownloadSizePolicy::allows(status.size))
    raise(UpdaterServiceError::artifactTooLarge);
  return file.keep();
}

}  // namespace lw
