#pragma once
// The file-system seam's implementation over POSIX calls, made once by main.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace lw {

// The real file system through POSIX calls.
class PosixFileSystem final : public FileSystem {
 public:
  FileStatus itemStatus(const std::string& path) override;
  bool itemExists(const std::string& path) override;
  FileStatus resolvedItemStatus(const std::string& path) override;
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override;
  void createDirectory(const std::string& path, std::uint32_t permissions,
                       bool withParents) override;
  NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                           std::uint32_t permissions) override;
  void removeTree(const std::string& path) override;
  void writeFileAtomically(const std::string& path, std::string_view bytes,
                           std::uint32_t permissions) override;
  std::string temporaryDirectoryRoot() override { return "/tmp"; }
  std::unique_ptr<Directory> openDirectory(const std::string& path) override;
  std::vector<DirectoryEntry> listDirectory(const std::string& path) override;
};

}  // namespace lw
