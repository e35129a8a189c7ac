#pragma once
// The POSIX directory behind Directory, and the descriptor-relative steps that it and
// the path-based PosixFileSystem share. Internal to platform/.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/directory.h"
#include "platform/linux/descriptors.h"

namespace lw::posix {

// mkdir of `name` inside parent with exactly `permissions`; EEXIST when it exists.
void makeDirectoryAt(int parent, const std::string& name, std::uint32_t permissions);
// The atomic write of Directory::writeFileAtomically, inside `parent`.
void writeFileAtomicallyAt(int parent, const std::string& name, std::string_view bytes,
                           std::uint32_t permissions);
// The move of Directory::moveIn, between two open directories.
void moveItemAt(int sourceDirectory, const std::string& sourceName, int targetDirectory,
                const std::string& targetName);

}  // namespace lw::posix

namespace lw {

class PosixDirectory final : public Directory {
 public:
  explicit PosixDirectory(posix::UniqueDescriptor descriptor) noexcept
      : descriptor_(std::move(descriptor)) {}

  FileStatus status() const override;
  void setPermissions(std::uint32_t permissions) override;
  bool tryLock(LockKind kind) override;
  void unlock() override;
  std::vector<DirectoryEntry> list() override;
  FileStatus itemStatus(const std::string& name) override;
  std::unique_ptr<Directory> openDirectory(const std::string& name) override;
  std::unique_ptr<Directory> createDirectory(const std::string& name,
                                             std::uint32_t permissions) override;
  std::string createUniqueDirectory(std::string_view namePrefix) override;
  std::unique_ptr<ReadableFile> openForReading(const std::string& name) override;
  void setItemPermissions(const std::string& name, std::uint32_t permissions) override;
  void writeFileAtomically(const std::string& name, std::string_view bytes,
                           std::uint32_t permissions) override;
  void moveIn(const std::string& sourcePath, const std::string& name) override;
  void removeTree(const std::string& name) override;
  bool isWritable() override;
  void copyIn(const std::string& sourcePath, const std::string& name) override;
  void flushTree(const std::string& name) override;
  void writeBackWhile(const std::function<void()>& work) override;
  void renameWithoutReplacing(const std::string& from, const std::string& to) override;
  void exchangeItems(const std::string& first, const std::string& second) override;
  void synchronize() override;
  std::string descriptorPath() const override;
  void removeContents(unsigned threads) override;
  void removeEmptyDirectory(const std::string& name, const FileIdentity& expected) override;
  void renameItem(const std::string& from, const std::string& to) override;

 private:
  posix::UniqueDescriptor descriptor_;
};

}  // namespace lw
