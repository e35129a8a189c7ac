#pragma once
// Swapping the installed application for a verified candidate, keeping the previous
// one until the new one has been verified in place.
//
// Beside the installed application I, in its directory D, one replacement uses two
// hidden names that share one fresh UUID:
//   D/.Lumenweaver.incoming.<UUID>.app   the copy of the candidate
//   D/.Lumenweaver.backup.<UUID>.app     the previous application
//
// Where the file system can swap two names atomically, I holds a complete application
// at every moment: the verified copy and the previous application trade places in one
// step, and a rollback trades them back. Elsewhere I is empty between two renames, with
// nothing else between them.
// D is opened once and every copy, swap, rename, removal and bundle check is made
// relative to it, so renaming D or swapping its path for a link meanwhile cannot
// redirect any of them.
//
// D may be writable by others (a group's applications folder), who can rename its items
// at any moment. So the previous application is held open from the moment it was
// verified, and the copy from the moment it was made: right after each move, the item
// moved out must be the held previous application and the item moved in the held copy,
// or the move is undone and the replacement fails. Trees are removed only through
// those held descriptors (install/pending_removals.h), never by name.
//
// Afterwards: on success, I is the new application and the previous application waits,
// held, under a hidden name of this run (the backup name, or the incoming name when the
// backup name was taken by someone else) for the caller to remove it. On failure, the
// previous application is back at I and the copy removed, unless putting it back
// failed: then it stays whole under its hidden name (never removed). The candidate
// itself is only read, never moved.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "install/application_bundle_verifier.h"
#include "install/pending_removals.h"
#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view incomingCopyPrefix = ".Lumenweaver.incoming.";
inline constexpr std::string_view backupPrefix = ".Lumenweaver.backup.";

// The installed application, held: D opened once, and I opened inside it without
// following a link and locked, so that no other run's sweep takes it for abandoned.
struct HeldApplication {
  std::shared_ptr<Directory> directory;  // D
  std::string name;                      // I's last component
  std::unique_ptr<Directory> application;
};

// Opens D and I (a link or anything but a directory at I: invalidApplicationBundle;
// another live run holding I: replacementFailed; platform errors as they are).
HeldApplication openInstalledApplication(Platform& platform,
                                         const std::string& installedApplication);

// D and the last component of I; replacementFailed when I has no last component.
using DirectoryAndName = paths::DirectoryAndName;
DirectoryAndName splitInstalledPath(const std::string& installed);

// `expected` is what the incoming copy and the moved-in application must verify as
// (its Gatekeeper flag is ignored: both are always assessed). beforeSwap runs once the
// copy has been verified and flushed, right before the first move; when it throws, the
// copy is removed and the replacement fails. Fails with destinationNotWritable (nothing
// touched), the installer error of a rejected copy, or replacementFailed. Returns the
// previous application, to be removed by the caller.
PendingRemovals replaceApplication(Platform& platform, HeldApplication& installed,
                                   const std::string& candidate,
                                   const BundleExpectations& expected,
                                   const std::function<void()>& beforeSwap = [] {});

// renameWithoutReplacing; where the file system refuses the flag (EINVAL, ENOSYS,
// EOPNOTSUPP), a plain rename onto `to` after checking that it is free (EEXIST if not).
// The names this program moves onto carry a fresh UUID or were emptied just before.
void renameOntoFreeName(Directory& directory, const std::string& from, const std::string& to);

}  // namespace lw
