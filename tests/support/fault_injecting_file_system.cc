#include "support/fault_injecting_file_system.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace lw::test {

void throwInjected(FileOperation operation, int error) {
  throw std::system_error(error, std::generic_category(),
                          "injected " + std::string(operationName(operation)));
}

namespace {

bool names(const Fault& fault, std::string_view path) {
  if (!fault.path.empty() && path != fault.path) return false;
  if (!fault.pathEnding.empty() && !path.ends_with(fault.pathEnding)) return false;
  return true;
}

// What both kinds of file share: every call is admitted by the file system first.
template <typename ForwardingFile>
class FaultyFile : public ForwardingFile {
 public:
  template <typename Target>
  FaultyFile(std::unique_ptr<Target> target, FaultInjectingFileSystem& faults, std::string path)
      : ForwardingFile(std::move(target)), faults_(faults), path_(std::move(path)) {}
  FileStatus status() const override {
    enter(FileOperation::fileStatus);
    return this->target_->status();
  }
  void close() override {
    enter(FileOperation::close);
    this->target_->close();
  }

 protected:
  std::optional<int> admit(FileOperation operation) const {
    return faults_.admit(operation, path_);
  }
  void enter(FileOperation operation) const {
    if (auto error = admit(operation)) throwInjected(operation, *error);
  }

 private:
  FaultInjectingFileSystem& faults_;
  std::string path_;
};

class FaultyReadableFile final : public FaultyFile<ForwardingReadableFile> {
 public:
  using FaultyFile::FaultyFile;
  std::size_t read(std::span<std::byte> buffer) override {
    enter(FileOperation::read);
    return target_->read(buffer);
  }
};

class FaultyWritableFile final : public FaultyFile<ForwardingWritableFile> {
 public:
  using FaultyFile::FaultyFile;
  // A failing write first writes half of its bytes, as one does when the disk fills up
  // in the middle of it, so the file is left partly written.
  void write(std::string_view bytes) override {
    if (auto error = admit(FileOperation::write)) {
      target_->write(bytes.substr(0, bytes.size() / 2));
      throwInjected(FileOperation::write, *error);
    }
    target_->write(bytes);
  }
  void sync() override {
    enter(FileOperation::sync);
    target_->sync();
  }
};

// An open directory whose calls are admitted by the file system first, named by the
// full path of the item they touch.
class FaultyDirectory final : public ForwardingDirectory {
 public:
  FaultyDirectory(std::unique_ptr<Directory> target, FaultInjectingFileSystem& faults,
                  std::string path)
      : ForwardingDirectory(std::move(target)), faults_(faults), path_(std::move(path)) {}

  FileStatus status() const override {
    enter(FileOperation::itemStatus, path_);
    return target_->status();
  }
  void setPermissions(std::uint32_t permissions) override {
    enter(FileOperation::setPermissions, path_);
    target_->setPermissions(permissions);
  }
  bool tryLock(LockKind kind) override {
    enter(FileOperation::lockDirectory, path_);
    return target_->tryLock(kind);
  }
  void unlock() override {
    enter(FileOperation::lockDirectory, path_);
    target_->unlock();
  }
  std::vector<DirectoryEntry> list() override {
    enter(FileOperation::listDirectory, path_);
    return target_->list();
  }
  FileStatus itemStatus(const std::string& name) override {
    enter(FileOperation::itemStatus, pathOf(name));
    return target_->itemStatus(name);
  }
  std::unique_ptr<Directory> openDirectory(const std::string& name) override {
    enter(FileOperation::openDirectory, pathOf(name));
    return wrap(target_->openDirectory(name), pathOf(name));
  }
  std::unique_ptr<Directory> createDirectory(const std::string& name,
                                             std::uint32_t permissions) override {
    enter(FileOperation::createDirectory, pathOf(name));
    return wrap(target_->createDirectory(name, permissions), pathOf(name));
  }
  std::string createUniqueDirectory(std::string_view namePrefix) override {
    enter(FileOperation::createUniqueDirectory, path_);
    return target_->createUniqueDirectory(namePrefix);
  }
  std::unique_ptr<ReadableFile> openForReading(const std::string& name) override {
    enter(FileOperation::openForReading, pathOf(name));
    return std::make_unique<FaultyReadableFile>(target_->openForReading(name), faults_,
                                                pathOf(name));
  }
  void setItemPermissions(const std::string& name, std::uint32_t permissions) override {
    enter(FileOperation::setPermissions, pathOf(name));
    target_->setItemPermissions(name, permissions);
  }
  void writeFileAtomically(const std::string& name, std::string_view bytes,
                           std::uint32_t permissions) override {
    enter(FileOperation::writeFileAtomically, pathOf(name));
    target_->writeFileAtomically(name, bytes, permissions);
  }
  void moveIn(const std::string& sourcePath, const std::string& name) override {
    enter(FileOperation::moveItem, sourcePath, pathOf(name));
    target_->moveIn(sourcePath, name);
  }
  void removeTree(const std::string& name) override {
    enter(FileOperation::removeTree, pathOf(name));
    target_->removeTree(name);
  }
  bool isWritable() override {
    enter(FileOperation::isWritable, path_);
    return target_->isWritable();
  }
  void copyIn(const std::string& sourcePath, const std::string& name) override {
    enter(FileOperation::copyTree, sourcePath, pathOf(name));
    target_->copyIn(sourcePath, name);
  }
  // Making a tree durable is a flush like any other: it counts as one.
  void flushTree(const std::string& name) override {
    enter(FileOperation::synchronizeDirectory, pathOf(name));
    target_->flushTree(name);
  }
  void renameWithoutReplacing(const std::string& from, const std::string& to) override {
    enter(FileOperation::renameWithoutReplacing, pathOf(from), pathOf(to));
    target_->renameWithoutReplacing(from, to);
  }
  void exchangeItems(const std::string& first, const std::string& second) override {
    enter(FileOperation::exchangeItems, pathOf(first), pathOf(second));
    target_->exchangeItems(first, second);
  }
  void synchronize() override {
    enter(FileOperation::synchronizeDirectory, path_);
    target_->synchronize();
  }
  void removeContents(unsigned threads) override {
    enter(FileOperation::removeContents, path_);
    target_->removeContents(threads);
  }
  void removeEmptyDirectory(const std::string& name, const FileIdentity& expected) override {
    enter(FileOperation::removeEmptyDirectory, pathOf(name));
    target_->removeEmptyDirectory(name, expected);
  }
  void renameItem(const std::string& from, const std::string& to) override {
    enter(FileOperation::renameItem, pathOf(from), pathOf(to));
    target_->renameItem(from, to);
  }

  std::unique_ptr<Directory> wrap(std::unique_ptr<Directory> directory, std::string path) const {
    return std::make_unique<FaultyDirectory>(std::move(directory), faults_, std::move(path));
  }

 private:
  std::string pathOf(const std::string& name) const {
    return path_.ends_with('/') ? path_ + name : path_ + "/" + name;
  }
  void enter(FileOperation operation, std::string_view path,
             std::string_view otherPath = {}) const {
    if (auto error = faults_.admit(operation, path, otherPath)) throwInjected(operation, *error);
  }

  FaultInjectingFileSystem& faults_;
  std::string path_;
};

}  // namespace

FaultInjectingFileSystem& FaultInjectingFileSystem::inject(Fault fault) {
  std::lock_guard guard(lock_);
  faults_.push_back(ArmedFault{std::move(fault)});
  return *this;
}

FaultInjectingFileSystem& FaultInjectingFileSystem::failCall(FileOperation operation, int nth,
                                                             int error) {
  return inject(Fault{.operation = operation, .error = error, .call = nth});
}

FaultInjectingFileSystem& FaultInjectingFileSystem::failPath(FileOperation operation,
                                                             std::string path, int error) {
  return inject(Fault{.operation = operation, .error = error, .call = 0, .path = std::move(path)});
}

FaultInjectingFileSystem& FaultInjectingFileSystem::killAtMutatingStep(int nth) {
  return signalAtMutatingStep(nth, SIGKILL);
}

FaultInjectingFileSystem& FaultInjectingFileSystem::signalAtMutatingStep(int nth, int signal) {
  std::lock_guard guard(lock_);
  killStep_ = nth;
  killSignal_ = signal;
  return *this;
}

void FaultInjectingFileSystem::clear() {
  std::lock_guard guard(lock_);
  faults_.clear();
  killStep_ = 0;
}

int FaultInjectingFileSystem::calls(FileOperation operation) const {
  std::lock_guard guard(lock_);
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

int FaultInjectingFileSystem::mutatingSteps() const {
  std::lock_guard guard(lock_);
  return mutatingSteps_;
}

int FaultInjectingFileSystem::faultsRaised() const {
  std::lock_guard guard(lock_);
  return faultsRaised_;
}

std::optional<int> FaultInjectingFileSystem::admit(FileOperation operation, std::string_view path,
                                                   std::string_view otherPath) {
  std::lock_guard guard(lock_);
  ++calls_[operation];
  if (isMutatingStep(operation) && ++mutatingSteps_ == killStep_) ::raise(killSignal_);
  std::optional<int> error;
  for (ArmedFault& armed : faults_) {
    if (armed.fault.operation != operation) continue;
    if (!names(armed.fault, path) && (otherPath.empty() || !names(armed.fault, otherPath)))
      continue;
    ++armed.matched;
    if (!error && (armed.fault.call == 0 || armed.matched == armed.fault.call))
      error = armed.fault.error;
  }
  if (error) ++faultsRaised_;
  return error;
}

void FaultInjectingFileSystem::enter(FileOperation operation, std::string_view path,
                                     std::string_view otherPath) {
  if (auto error = admit(operation, path, otherPath)) throwInjected(operation, *error);
}

FileStatus FaultInjectingFileSystem::itemStatus(const std::string& path) {
  enter(FileOperation::itemStatus, path);
  return target_.itemStatus(path);
}

bool FaultInjectingFileSystem::itemExists(const std::string& path) {
  enter(FileOperation::itemExists, path);
  return target_.itemExists(path);
}

std::unique_ptr<ReadableFile> FaultInjectingFileSystem::openForReading(const std::string& path,
                                                                       FollowLinks follow) {
  enter(FileOperation::openForReading, path);
  return std::make_unique<FaultyReadableFile>(target_.openForReading(path, follow), *this, path);
}

void FaultInjectingFileSystem::createDirectory(const std::string& path, std::uint32_t permissions,
                                               bool withParents) {
  enter(FileOperation::createDirectory, path);
  target_.createDirectory(path, permissions, withParents);
}

NewFile FaultInjectingFileSystem::createUniqueFile(const std::string& directory,
                                                   std::string_view namePrefix,
                                                   std::uint32_t permissions) {
  enter(FileOperation::createUniqueFile, directory);
  NewFile created = target_.createUniqueFile(directory, namePrefix, permissions);
  created.file = std::make_unique<FaultyWritableFile>(std::move(created.file), *this, created.path);
  return created;
}

void FaultInjectingFileSystem::removeTree(const std::string& path) {
  enter(FileOperation::removeTree, path);
  target_.removeTree(path);
}

void FaultInjectingFileSystem::writeFileAtomically(const std::string& path, std::string_view bytes,
                                                   std::uint32_t permissions) {
  enter(FileOperation::writeFileAtomically, path);
  target_.writeFileAtomically(path, bytes, permissions);
}

std::string FaultInjectingFileSystem::temporaryDirectoryRoot() {
  enter(FileOperation::temporaryDirectoryRoot, {});
  return target_.temporaryDirectoryRoot();
}

std::vector<DirectoryEntry> FaultInjectingFileSystem::listDirectory(const std::string& path) {
  enter(FileOperation::listDirectory, path);
  return target_.listDirectory(path);
}

std::unique_ptr<Directory> FaultInjectingFileSystem::openDirectory(const std::string& path) {
  enter(FileOperation::openDirectory, path);
  return std::make_unique<FaultyDirectory>(target_.openDirectory(path), *this, path);
}

}  // namespace lw::test
