#pragma once
// The run's private download directory: "LumenweaverDownload-" and 16 hex digits under
// the temporary root, 0700, locked while the run builds it (retrieval/abandoned_work.h)
// and removed with everything in it when it goes, whatever happened; on success the
// archive has already been moved out of it into the staging area.

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lw {

class PrivateDownloadDirectory {
 public:
  static constexpr std::string_view namePrefix = "LumenweaverDownload-";

  explicit PrivateDownloadDirectory(Platform& platform);
  ~PrivateDownloadDirectory();
  PrivateDownloadDirectory(const PrivateDownloadDirectory&) = delete;
  PrivateDownloadDirectory& operator=(const PrivateDownloadDirectory&) = delete;

  const std::string& path() const { return path_; }

  // Removes the download directories that earlier runs of this user left behind (a
  // kill, a power loss) and that no live run holds. Failures are ignored.
  static void removeAbandoned(Platform& platform) noexcept;

 private:
  std::unique_ptr<Directory> root_;
  std::string name_;
  std::unique_ptr<Directory> directory_;  // holds the lock
  std::string path_;
};

}  // namespace lw
