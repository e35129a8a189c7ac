#include "install/held_bundle_verification.h"

#include <optional>
#include <vector>

namespace lw {
namespace {

// The bundle checks take paths. They are given a name that exists nowhere, and every
// path below it is turned into the same path below the held descriptor on its way down
// to the disk, the signature services and the tools; a path that escaped the turning
// would fail to open, never reach another item.
class HeldPaths {
 public:
  HeldPaths(const Directory& bundle, const std::string& name)
      : alias_("/proc/lumenweaver-held-bundle/" + name), target_(bundle.descriptorPath()) {}

  const std::string& alias() const { return alias_; }
  std::string operator()(const std::string& path) const {
    if (path == alias_) return target_;
    if (path.size() > alias_.size() && path.starts_with(alias_) && path[alias_.size()] == '/')
      return target_ + path.substr(alias_.size());
    return path;
  }

 private:
  std::string alias_;
  std::string target_;
};

class HeldFileSystem final : public ForwardingFileSystem {
 public:
  HeldFileSystem(FileSystem& target, const HeldPaths& paths)
      : ForwardingFileSystem(target), paths_(paths) {}
  FileStatus itemStatus(const std::string& path) override {
    return target_.itemStatus(paths_(path));
  }
  bool itemExists(const std::string& path) override { return target_.itemExists(paths_(path)); }
  FileStatus resolvedItemStatus(const std::string& path) override {
    return target_.resolvedItemStatus(paths_(path));
  }
  std::unique_ptr<ReadableFile> openForReading(const std::string& path,
                                               FollowLinks follow) override {
    return target_.openForReading(paths_(path), follow);
  }
  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    return target_.openDirectory(paths_(path));
  }
  std::vector<DirectoryEntry> listDirectory(const std::string& path) override {
    return target_.listDirectory(paths_(path));
  }

 private:
  const HeldPaths& paths_;
};

class HeldCodeSigning final : public ForwardingCodeSigningServices {
 public:
  HeldCodeSigning(CodeSigningServices& target, const HeldPaths& paths)
      : ForwardingCodeSigningServices(target), paths_(paths) {}
  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t flags,
                                     std::unique_ptr<StaticCode>& code) override {
    return target_.createStaticCode(paths_(bundlePath), flags, code);
  }

 private:
  const HeldPaths& paths_;
};

class HeldProcessRunner final : public ForwardingProcessRunner {
 public:
  HeldProcessRunner(ProcessRunner& target, const HeldPaths& paths)
      : ForwardingProcessRunner(target), paths_(paths) {}
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     std::size_t outputLimit) override {
    std::vector<std::string> turned;
    for (const std::string& argument : arguments) turned.push_back(paths_(argument));
    return target_.run(path, turned, environment, outputLimit);
  }

 private:
  const HeldPaths& paths_;
};

}  // namespace

VerifiedApplicationIdentity verifyHeldApplicationBundle(Platform& platform, const Directory& bundle,
                                                        const std::string& name,
                                                        const BundleExpectations& expected) {
  const HeldPaths paths(bundle, name);
  HeldFileSystem fileSystem(platform.fileSystem, paths);
  HeldCodeSigning codeSigning(platform.codeSigning, paths);
  HeldProcessRunner processes(platform.processes, paths);
  Platform held{fileSystem, platform.system, processes, codeSigning, platform.tools};
  return verifyApplicationBundle(held, paths.alias(), expected);
}

}  // namespace lw
