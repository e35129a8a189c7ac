#pragma once
// Running part of a test where it cannot touch the rest of the machine or where root's
// privileges do not hide a fault: as an unprivileged user in a child process, and on a
// small file system of its own.

#include <functional>
#include <string>

#include "support/child_process.h"

namespace lw::test {

// The user "nobody": owns nothing, so permission bits apply to it in full.
inline constexpr unsigned unprivilegedUserId = 65534;

// runInChild, in a child that first drops to user and group 65534 when the test runs as
// root (and stays the current user otherwise). The child fails (exit code 1) when it
// cannot drop its privileges or body throws. Files body should reach must be reachable
// by that user.
ChildOutcome runAsUnprivilegedUser(const std::function<void()>& body);

// Makes the unprivileged user own the tree at path (links themselves, never followed);
// nothing to do when the test does not run as root.
void giveToUnprivilegedUser(const std::string& path);

// Mounts a fresh tmpfs of `bytes` bytes on the existing directory, inside a private
// mount namespace of this test process (entered on first use, with a user namespace
// when not root), so neither the mount nor what fills it is seen outside the process.
void mountPrivateTmpfs(const std::string& directory, std::size_t bytes);
// Enters that private mount namespace now (once per process; later calls do nothing).
void enterPrivateMountNamespace();
// Unmounts it again (lazily, so an open descriptor cannot keep the test from ending).
void unmountPrivateTmpfs(const std::string& directory);

// /tmp as a tmpfs of this test process alone, for as long as the object lives. A build
// or source tree that itself lies under /tmp (a checkout there, as on CI) is bound back
// into the new /tmp at its own path, so the program under test and its fixtures stay
// where the tests look for them.
class PrivateTemporaryRoot {
 public:
  explicit PrivateTemporaryRoot(std::size_t bytes = std::size_t{1} << 30);
  ~PrivateTemporaryRoot();
  PrivateTemporaryRoot(const PrivateTemporaryRoot&) = delete;
  PrivateTemporaryRoot& operator=(const PrivateTemporaryRoot&) = delete;
};

}  // namespace lw::test
