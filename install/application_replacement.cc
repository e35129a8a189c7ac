#include "install/application_replacement.h"

#include <exception>
#include <future>
#include <system_error>

#include "install/update_install_error.h"
#include "platform/paths.h"

namespace lw {
namespace {

// Where one of the two applications of a replacement stands.
enum class Place { nowhere, installed, incoming, backup };

// One replacement, inside D as opened once: every copy, swap, rename, removal and bundle
// check names an item of that open directory, so D being renamed or swapped for a link
// meanwhile cannot send any of them elsewhere. Every move is a rename inside D, and the two places
// are tracked after each one, so that a rollback knows exactly what to move back and the
// clean-up never removes the only copy of the previous application.
class Replacement {
 public:
  Replacement(Platform& platform, Directory& directory, std::string installedName,
              const std::string& uuid)
      : platform_(platform),
        directory_(directory),
        installedName_(std::move(installedName)),
        incomingName_(std::string(incomingCopyPrefix) + uuid + ".app"),
        backupName_(std::string(backupPrefix) + uuid + ".app"),
        installed_(paths::join(directory.descriptorPath(), installedName_)),
        incoming_(paths::join(directory.descriptorPath(), incomingName_)) {}

  void run(const std::string& candidate, const BundleExpectations& expected) {
    try {
      copy_ = Place::incoming;  // a failed copy leaves nothing, or debris of ours to remove
      directory_.copyIn(candidate, incomingName_);
      // The copy is made durable while it is verified; both must pass before the swap,
      // and a failed flush is reported as when it came first.
      std::future<void> flushed =
          std::async(std::launch::async, [this] { directory_.flushTree(incomingName_); });
      std::exception_ptr rejected;
      try {
        verifyApplicationBundle(platform_, incoming_, expected);
      } catch (...) {
        rejected = std::current_exception();
      }
      flushed.get();
      if (rejected) std::rethrow_exception(rejected);
      moveIntoPlace();
      verifyApplicationBundle(platform_, installed_, expected);
    } catch (const CaseError<UpdateInstallError>& error) {
      fail(error.errorCase());
    } catch (...) {
      // A platform error of the copy, a move, a flush or of reading a bundle.
      fail(UpdateInstallError::replacementFailed);
    }
    // Installed and verified: the previous application is no longer needed.
    previous_ = Place::nowhere;
    cleanUp();
  }

 private:
  const std::string& nameOf(Place place) const {
    switch (place) {
      case Place::installed:
        return installedName_;
      case Place::incoming:
        return incomingName_;
      case Place::backup:
        return backupName_;
      case Place::nowhere:
        break;
    }
    return installedName_;  // not reached
  }

  // Each rename must be on disk before the next step relies on it, so that a power
  // loss leaves one of the states a crash would have left.
  void moveIntoPlace() {
    try {
      directory_.exchangeItems(incomingName_, installedName_);
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::invalid_argument) throw;
      canExchange_ = false;  // this file system cannot swap two names
    }
    if (canExchange_) {
      // I never stops holding a complete application.
      previous_ = Place::incoming;
      copy_ = Place::installed;
      directory_.synchronize();
      directory_.renameWithoutReplacing(incomingName_, backupName_);
      previous_ = Place::backup;
      directory_.synchronize();
      return;
    }
    directory_.renameWithoutReplacing(installedName_, backupName_);
    previous_ = Place::backup;
    directory_.synchronize();
    directory_.renameWithoutReplacing(incomingName_, installedName_);
    copy_ = Place::installed;
    directory_.synchronize();
  }

  [[noreturn]] void fail(UpdateInstallError error) {
    if (previous_ != Place::installed) {
      rollBack();
      error = UpdateInstallError::replacementFailed;
    }
    cleanUp();
    raise(error);
  }

  // Puts the previous application back at I. Each step is tried once; when one fails,
  // the previous application stays whole where it stands, under its hidden name.
  void rollBack() noexcept {
    try {
      if (canExchange_ && copy_ == Place::installed) {
        directory_.exchangeItems(nameOf(previous_), installedName_);
        copy_ = previous_;
        previous_ = Place::installed;
      } else {
        // Without an atomic swap: clear I, then rename the previous application back.
        // The rename never replaces, so it cannot land on a half-removed tree.
        try {
          directory_.removeTree(installedName_);
          if (copy_ == Place::installed) copy_ = Place::nowhere;
        } catch (...) {
        }
        directory_.renameWithoutReplacing(nameOf(previous_), installedName_);
        previous_ = Place::installed;
      }
    } catch (...) {
    }
    synchronizeQuietly();
  }

  // Removes both hidden names, except one that holds the previous application while it
  // is not back at I. Failures are ignored: the error that matters is already chosen.
  void cleanUp() noexcept {
    for (Place place : {Place::incoming, Place::backup}) {
      if (place == previous_) continue;
      try {
        directory_.removeTree(nameOf(place));
      } catch (...) {
      }
    }
    synchronizeQuietly();
  }

  void synchronizeQuietly() noexcept {
    try {
      directory_.synchronize();
    } catch (...) {
    }
  }

  Platform& platform_;
  Directory& directory_;
  const std::string installedName_;
  const std::string incomingName_;
  const std::string backupName_;
  // Paths for the bundle checks, which take paths: through the open directory, so they
  // look at the very items this replacement copies and swaps.
  const std::string installed_;
  const std::string incoming_;
  Place previous_ = Place::installed;  // the application being replaced
  Place copy_ = Place::nowhere;        // the copy of the candidate
  bool canExchange_ = true;
};

struct DirectoryAndName {
  std::string directory;
  std::string name;
};

// D and the last component of I, without resolving anything, so that D joined with the
// name is the very item the caller verified at I (trailing "/" dropped).
DirectoryAndName splitInstalledPath(const std::string& installed) {
  std::string path = installed;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) raise(UpdateInstallError::replacementFailed);
  DirectoryAndName parts{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  if (parts.name.empty() || parts.name == "." || parts.name == "..")
    raise(UpdateInstallError::replacementFailed);
  return parts;
}

}  // namespace

void replaceApplication(Platform& platform, const std::string& installedApplication,
                        const std::string& candidate, const BundleExpectations& expected) {
  const DirectoryAndName parts = splitInstalledPath(installedApplication);
  const std::unique_ptr<Directory> directory = platform.fileSystem.openDirectory(parts.directory);
  if (!directory->isWritable()) raise(UpdateInstallError::destinationNotWritable);

  BundleExpectations assessed = expected;
  assessed.assessWithGatekeeper = true;
  Replacement(platform, *directory, parts.name, platform.system.randomUUID())
      .run(candidate, assessed);
}

}  // namespace lw
