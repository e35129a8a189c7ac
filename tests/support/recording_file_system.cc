#include "support/recording_file_system.h"

#include <system_error>
#include <type_traits>

namespace lw::test {

template <typename Call>
auto RecordingFileSystem::record(FileOperation operation, std::string path, std::string otherPath,
                                 Call&& call) {
  FileStep step{operation, std::move(path), std::move(otherPath)};
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      std::lock_guard guard(lock_);
      steps_.push_back(std::move(step));
    } else {
      auto result = call();
      std::lock_guard guard(lock_);
      steps_.push_back(std::move(step));
      return result;
    }
  } catch (const std::system_error& error) {
    step.error = error.code().value();
    std::lock_guard guard(lock_);
    steps_.push_back(std::move(step));
    throw;
  }
}

std::vector<FileStep> RecordingFileSystem::steps() const {
  std::lock_guard guard(lock_);
  return steps_;
}

void RecordingFileSystem::clear() {
  std::lock_guard guard(lock_);
  steps_.clear();
}

void RecordingFileSystem::createDirectory(const std::string& path, std::uint32_t permissions,
                                          bool withParents) {
  record(FileOperation::createDirectory, path, {},
         [&] { target_.createDirectory(path, permissions, withParents); });
}

NewFile RecordingFileSystem::createUniqueFile(const std::string& directory,
                                              std::string_view namePrefix,
                                              std::uint32_t permissions) {
  return record(FileOperation::createUniqueFile, directory, {},
                [&] { return target_.createUniqueFile(directory, namePrefix, permissions); });
}

void RecordingFileSystem::removeTree(const std::string& path) {
  record(FileOperation::removeTree, path, {}, [&] { target_.removeTree(path); });
}

void RecordingFileSystem::writeFileAtomically(const std::string& path, std::string_view bytes,
                                              std::uint32_t permissions) {
  record(FileOperation::writeFileAtomically, path, {},
         [&] { target_.writeFileAtomically(path, bytes, permissions); });
}

namespace {

class RecordingDirectory final : public ForwardingDirectory {
 public:
  RecordingDirectory(std::unique_ptr<Directory> target, RecordingFileSystem& recorder,
                     std::string path)
      : ForwardingDirectory(std::move(target)), recorder_(recorder), path_(std::move(path)) {}

  void setPermissions(std::uint32_t permissions) override {
    recorder_.record(FileOperation::setPermissions, path_, {},
                     [&] { target_->setPermissions(permissions); });
  }
  std::unique_ptr<Directory> openDirectory(const std::string& name) override {
    return std::make_unique<RecordingDirectory>(target_->openDirectory(name), recorder_,
                                                pathOf(name));
  }
  std::unique_ptr<Directory> createDirectory(const std::string& name,
                                             std::uint32_t permissions) override {
    auto created = recorder_.record(FileOperation::createDirectory, pathOf(name), {},
                                    [&] { return target_->createDirectory(name, permissions); });
    return std::make_unique<RecordingDirectory>(std::move(created), recorder_, pathOf(name));
  }
  // The unique name is not known before the call: the parent is recorded.
  std::string createUniqueDirectory(std::string_view namePrefix) override {
    return recorder_.record(FileOperation::createUniqueDirectory, path_, {},
                            [&] { return target_->createUniqueDirectory(namePrefix); });
  }
  void setItemPermissions(const std::string& name, std::uint32_t permissions) override {
    recorder_.record(FileOperation::setPermissions, pathOf(name), {},
                     [&] { target_->setItemPermissions(name, permissions); });
  }
  void writeFileAtomically(const std::string& name, std::string_view bytes,
                           std::uint32_t permissions) override {
    recorder_.record(FileOperation::writeFileAtomically, pathOf(name), {},
                     [&] { target_->writeFileAtomically(name, bytes, permissions); });
  }
  void moveIn(const std::string& sourcePath, const std::string& name) override {
    recorder_.record(FileOperation::moveItem, sourcePath, pathOf(name),
                     [&] { target_->moveIn(sourcePath, name); });
  }
  void removeTree(const std::string& name) override {
    recorder_.record(FileOperation::removeTree, pathOf(name), {},
                     [&] { target_->removeTree(name); });
  }
  void copyIn(const std::string& sourcePath, const std::string& name) override {
    recorder_.record(FileOperation::copyTree, sourcePath, pathOf(name),
                     [&] { target_->copyIn(sourcePath, name); });
  }
  void renameWithoutReplacing(const std::string& from, const std::string& to) override {
    recorder_.record(FileOperation::renameWithoutReplacing, pathOf(from), pathOf(to),
                     [&] { target_->renameWithoutReplacing(from, to); });
  }
  void exchangeItems(const std::string& first, const std::string& second) override {
    recorder_.record(FileOperation::exchangeItems, pathOf(first), pathOf(second),
                     [&] { target_->exchangeItems(first, second); });
  }
  void removeContents(unsigned threads) override {
    recorder_.record(FileOperation::removeContents, path_, {},
                     [&] { target_->removeContents(threads); });
  }
  void removeEmptyDirectory(const std::string& name, const FileIdentity& expected) override {
    recorder_.record(FileOperation::removeEmptyDirectory, pathOf(name), {},
                     [&] { target_->removeEmptyDirectory(name, expected); });
  }
  void renameItem(const std::string& from, const std::string& to) override {
    recorder_.record(FileOperation::renameItem, pathOf(from), pathOf(to),
                     [&] { target_->renameItem(from, to); });
  }

 private:
  std::string pathOf(const std::string& name) const {
    return path_.ends_with('/') ? path_ + name : path_ + "/" + name;
  }
  RecordingFileSystem& recorder_;
  std::string path_;
};

}  // namespace

std::unique_ptr<Directory> RecordingFileSystem::openDirectory(const std::string& path) {
  return std::make_unique<RecordingDirectory>(target_.openDirectory(path), *this, path);
}

}  // namespace lw::test
