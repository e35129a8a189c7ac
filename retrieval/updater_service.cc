#include "retrieval/updater_service.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "retrieval/https_transfer.h"
#include "security/update_security_error.h"

namespace lw {
namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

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
// The seam has no operation that creates a file for writing, so creation is a direct
// open(); removal and the final size check go through the FileSystem.
class DownloadFile {
 public:
  DownloadFile(FileSystem& fileSystem, const std::string& directory) : fileSystem_(fileSystem) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string candidate = directory + "/download-" + randomHex() + ".partial";
      const int fd = ::open(candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        descriptor_ = fd;
        path_ = candidate;
        // The umask may only have taken bits away; the mode is exactly 0600 either way.
        if (::fchmod(fd, 0600) != 0) {
          const int error = errno;
          discard();
          throwErrno(error, "fchmod");
        }
        return;
      }
      if (errno != EEXIST) throwErrno(errno, "open download file");
    }
    throwErrno(EEXIST, "open download file");
  }
  ~DownloadFile() {
    if (!kept_) discard();
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  int descriptor() const { return descriptor_; }
  const std::string& path() const { return path_; }

  void close() {
    const int fd = descriptor_;
    descriptor_ = -1;
    if (::close(fd) != 0) throwErrno(errno, "close download file");
  }
  std::string keep() {
    kept_ = true;
    return path_;
  }

 private:
  static std::string randomHex() {
    unsigned char bytes[8];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
      const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throwErrno(errno, "getrandom");
      filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
      text += digits[byte >> 4];
      text += digits[byte & 0xf];
    }
    return text;
  }

  // Clean-up failures are ignored: the error being reported is the one that matters.
  void discard() noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    try {
      fileSystem_.removeTree(path_);
    } catch (...) {
    }
  }

  FileSystem& fileSystem_;
  int descriptor_ = -1;
  std::string path_;
  bool kept_ = false;
};

// Streams the archive to the file and cancels the transfer once the running total
// (or the declared length) passes the limit. exceededLimit is kept behind a lock
// because it is the one piece of state the transfer's callbacks share with the
// operation that reads it afterwards.
class CappedDownloadSink final : public BodySink {
 public:
  explicit CappedDownloadSink(int descriptor) : descriptor_(descriptor) {}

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
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(descriptor_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError_ = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += static_cast<std::int64_t>(size);
    return true;
  }

  bool exceededLimit() {
    std::lock_guard<std::mutex> guard(lock_);
    return exceededLimit_;
  }
  int writeError() const { return writeError_; }

 private:
  void markExceeded() {
    std::lock_guard<std::mutex> guard(lock_);
    exceededLimit_ = true;
  }

  int descriptor_;
  std::int64_t written_ = 0;
  int writeError_ = 0;
  std::mutex lock_;
  bool exceededLimit_ = false;
};

}  // namespace

struct UpdaterService::Session {
  explicit Session(UpdaterServiceTimeouts timeouts) : transfer(timeouts) {}
  HttpsTransfer transfer;
};

UpdaterService::UpdaterService(FileSystem& fileSystem, UpdaterServiceTimeouts timeouts)
    : fileSystem_(fileSystem), session_(std::make_unique<Session>(timeouts)) {}

UpdaterService::~UpdaterService() = default;

bool UpdaterService::isSecureRemoteURL(const URL& url) {
  return url.lowercaseScheme() == "https" && url.host.has_value() && !url.user.has_value() &&
         !url.password.has_value() && !url.fragment.has_value();
}

std::string UpdaterService::fetchManifest(const URL& feedURL) {
  // libcurl parses the text again; both readings must agree before anything is sent.
  if (!isSecureRemoteURL(feedURL) || !curlReadsAsSecureRemoteURL(feedURL.text))
    raise(UpdaterServiceError::insecureFeedURL);
  ManifestSink sink;
  const HttpsResponse response = session_->transfer.get(feedURL.text, "application/json", sink);
  if (response.stoppedBySink) raise(UpdaterServiceError::manifestTooLarge);
  if (response.status != 200) raise(UpdaterServiceError::invalidResponse);
  return std::move(sink.body());
}

std::string UpdaterService::downloadArtifact(const URL& artifactURL,
                                             const std::string& downloadDirectory) {
  if (!isSecureRemoteURL(artifactURL) || !curlReadsAsSecureRemoteURL(artifactURL.text))
    raise(UpdateSecurityError::insecureArtifactURL);

  DownloadFile file(fileSystem_, downloadDirectory);
  CappedDownloadSink sink(file.descriptor());
  HttpsResponse response;
  try {
    response = session_->transfer.get(artifactURL.text, "application/zip", sink);
  } catch (const TransportError&) {
    // Our own cancellation must never surface as the transfer's error.
    if (sink.exceededLimit()) raise(UpdaterServiceError::artifactTooLarge);
    throw;
  }
  if (sink.exceededLimit()) raise(UpdaterServiceError::artifactTooLarge);
  if (sink.writeError() != 0) throwErrno(sink.writeError(), "write download file");

  if (response.status != 200) raise(UpdaterServiceError::invalidResponse);
  if (response.declaredLength > ArtifactDownloadSizePolicy::maximumBytes)
    raise(UpdaterServiceError::artifactTooLarge);
  file.close();
  const FileStatus status = fileSystem_.openForReading(file.path(), FollowLinks::no).status();
  if (status.kind != FileKind::regular || !ArtifactDownloadSizePolicy::allows(status.size))
    raise(UpdaterServiceError::artifactTooLarge);
  return file.keep();
}

}  // namespace lw
