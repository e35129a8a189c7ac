#include "install/application_replacement.h"

#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "install/update_install_error.h"
#include "retrieval/abandoned_work.h"

namespace lw {
namespace {

// Where one of the two applications of a replacement stands.
enum class Place { nowhere, installed, incoming, backup };

bool refusesRenameFlags(const std::system_error& error) {
  const int code = error.code().value();
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// One replacement, inside D as opened once: every copy, swap, rename, removal and bundle
// check names an item of that open directory, so D being renamed or swapped for a link
// meanwhile cannot send any of them elsewhere. Every move is a rename inside D, and the
// two places are tracked after each one, so that a rollback knows exactly what to move
// back and the clean-up never removes the only copy of the previous application.
class Replacement {
 public:
  Replacement(Platform& platform, HeldApplication& installed, const std::string& uuid)
      : platform_(platform),
        directory_(*installed.directory),
        held_(installed),
        installedName_(installed.name),
        incomingName_(std::string(incomingCopyPrefix) + uuid + ".app"),
        backupName_(std::string(backupPrefix) + uuid + ".app"),
        installed_(paths::join(directory_.descriptorPath(), installedName_)),
        incoming_(paths::join(directory_.descriptorPath(), incomingName_)) {}

  PendingRemovals run(const std::string& candidate, const BundleExpectations& expected,
                      const std::function<void()>& beforeSwap) {
    try {
      makeCopy(candidate);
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
      beforeSwap();
      moveIntoPlace();
      verifyApplicationBundle(platform_, installed_, expected);
    } catch (const CaseError<UpdateInstallError>& error) {
      fail(error.errorCase());
    } catch (...) {
      // A platform error of the copy, a move, a flush or of reading a bundle.
      fail(UpdateInstallError::replacementFailed);
    }
    // Installed and verified: the previous application is no longer needed, and the
    // caller removes it once nobody waits for that any more.
    PendingRemovals removals;
    removals.add(held_.directory, nameOf(previous_), std::move(held_.application));
    return removals;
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

  // The copy is made and locked while D is held shared, so that another run's sweep
  // (which holds D exclusively) never sees it unlocked; it is then held open, so that
  // only what this run made is ever moved in or removed.
  void makeCopy(const std::string& candidate) {
    {
      std::optional<AbandonedWork::CreationGuard> guard;
      try {
        guard.emplace(directory_, platform_.system);
      } catch (const std::system_error&) {
        // No locks on this file system: no sweep can run here either.
      }
      directory_.copyIn(candidate, incomingName_);  // a failure leaves nothing behind
      copy_ = Place::incoming;
      copyHeld_ = directory_.openDirectory(incomingName_);
      lockForThisRun(*copyHeld_);
    }
    // Swapped for someone else's directory between the copy and the open.
    if (copyHeld_->status().ownerUserId != platform_.system.effectiveUserId())
      raise(UpdateInstallError::replacementFailed);
  }

  bool reaches(const std::string& name, const Directory& held) const {
    try {
      return directory_.itemStatus(name).identity == held.status().identity;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Both applications where the last move put them, or the move is undone by fail().
  void checkPlaces() const {
    if (!reaches(nameOf(previous_), *held_.application) || !reaches(nameOf(copy_), *copyHeld_))
      raise(UpdateInstallError::replacementFailed);
  }

  // Each rename must be on disk before the next step relies on it, so that a power
  // loss leaves one of the states a crash would have left.
  void moveIntoPlace() {
    try {
      directory_.exchangeItems(incomingName_, installedName_);
    } catch (const std::system_error& error) {
      if (!refusesRenameFlags(error)) throw;
      canExchange_ = false;  // this file system cannot swap two names
    }
    if (canExchange_) {
      // I never stops holding a complete application.
      previous_ = Place::incoming;
      copy_ = Place::installed;
      checkPlaces();
      directory_.synchronize();
      try {
        renameOntoFreeName(directory_, incomingName_, backupName_);
      } catch (const std::system_error& error) {
        // Someone took the backup name: the previous application waits under the
        // incoming name, which is hidden and this run's too. What stands there is
        // not ours and stays.
        if (error.code() != std::errc::file_exists) throw;
        return;
      }
      previous_ = Place::backup;
      checkPlaces();
      directory_.synchronize();
      return;
    }
    // Here the copy holds the incoming name, so a backup name that someone took is
    // given up for one with a fresh UUID, which nobody can have guessed.
    if (isTaken(backupName_))
      backupName_ = std::string(backupPrefix) + platform_.system.randomUUID() + ".app";
    // I is empty from the first rename to the second, so nothing else comes between
    // them; the checks and the flush follow.
    renameOntoFreeName(directory_, installedName_, backupName_);
    previous_ = Place::backup;
    renameOntoFreeName(directory_, incomingName_, installedName_);
    copy_ = Place::installed;
    checkPlaces();
    directory_.synchronize();
  }

  bool isTaken(const std::string& name) const {
    try {
      directory_.itemStatus(name);
      return true;
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return false;
      throw;
    }
  }

  [[noreturn]] void fail(UpdateInstallError error) {
    if (previous_ != Place::installed) {
      rollBack();
      error = UpdateInstallError::replacementFailed;
    }
    cleanUp();
    raise(error);
  }

  // Puts what was moved out of I back. Each step is tried once; when one fails, the
  // previous application stays whole where it stands, under its hidden name.
  void rollBack() noexcept {
    try {
      if (canExchange_ && copy_ == Place::installed) {
        directory_.exchangeItems(nameOf(previous_), installedName_);
        copy_ = previous_;
        previous_ = Place::installed;
      } else {
        // Without an atomic swap: clear I, then rename the previous application back.
        // Only the held copy is ever cleared from I; the rename never replaces, so it
        // cannot land on anything someone else put there.
        if (copy_ == Place::installed) {
          try {
            removeHeldTree(directory_, installedName_, *copyHeld_);
            copy_ = Place::nowhere;
          } catch (...) {
          }
        }
        renameOntoFreeName(directory_, nameOf(previous_), installedName_);
        previous_ = Place::installed;
      }
    } catch (...) {
    }
    synchronizeQuietly();
  }

  // Removes the held copy, wherever it stands but at I. Failures are ignored: the
  // error that matters is already chosen, and a later run sweeps what stays.
  void cleanUp() noexcept {
    if (copyHeld_ && copy_ != Place::nowhere && copy_ != Place::installed) {
      try {
        removeHeldTree(directory_, nameOf(copy_), *copyHeld_);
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
  HeldApplication& held_;
  const std::string installedName_;
  const std::string incomingName_;
  std::string backupName_;
  // Paths for the bundle checks, which take paths: through the open directory, so they
  // look at the very items this replacement copies and swaps.
  const std::string installed_;
  const std::string incoming_;
  std::unique_ptr<Directory> copyHeld_;
  Place previous_ = Place::installed;  // the application being replaced
  Place copy_ = Place::nowhere;        // the copy of the candidate
  bool canExchange_ = true;
};

}  // namespace

// D and the last component of I, so that D joined with the name is the very item the
// caller verified at I (trailing "/" dropped). The path arrives standardized from the
// command line, so nothing here resolves "." or "..".
DirectoryAndName splitInstalledPath(const std::string& installed) {
  if (installed.find('/') == std::string::npos) raise(UpdateInstallError::replacementFailed);
  std::optional<DirectoryAndName> parts = paths::splitLast(installed);
  if (!parts) raise(UpdateInstallError::replacementFailed);
  return std::move(*parts);
}

HeldApplication openInstalledApplication(Platform& platform,
                                         const std::string& installedApplication) {
  if (!paths::isAbsolute(installedApplication)) raise(UpdateInstallError::invalidApplicationBundle);
  const DirectoryAndName parts = splitInstalledPath(installedApplication);
  HeldApplication held;
  held.directory = platform.fileSystem.openDirectory(parts.directory);
  held.name = parts.name;
  try {
    held.application = held.directory->openDirectory(parts.name);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::not_a_directory)
      raise(UpdateInstallError::invalidApplicationBundle);
    throw;
  }
  // Another live run is replacing this very application.
  if (!lockForThisRun(*held.application)) raise(UpdateInstallError::replacementFailed);
  return held;
}

PendingRemovals replaceApplication(Platform& platform, HeldApplication& installed,
                                   const std::string& candidate,
                                   const BundleExpectations& expected,
                                   const std::function<void()>& beforeSwap) {
  if (!installed.directory->isWritable()) raise(UpdateInstallError::destinationNotWritable);

  BundleExpectations assessed = expected;
  assessed.assessWithGatekeeper = true;
  return Replacement(platform, installed, platform.system.randomUUID())
      .run(candidate, assessed, beforeSwap);
}

void renameOntoFreeName(Directory& directory, const std::string& from, const std::string& to) {
  try {
    directory.renameWithoutReplacing(from, to);
    return;
  } catch (const std::system_error& error) {
    if (!refusesRenameFlags(error)) throw;
  }
  bool free = false;
  try {
    directory.itemStatus(to);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    free = true;
  }
  if (!free) throw std::system_error(EEXIST, std::generic_category());
  directory.renameItem(from, to);
}

}  // namespace lw
