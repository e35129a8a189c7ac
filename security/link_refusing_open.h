#pragma once
// Opening a file that must be the item itself, never a symbolic link to it: the
// no-follow open fails with ELOOP on a final link, which is a refusal of the caller's
// own (an unsafe key file, an unsafe staged update), while every other open failure
// (a missing file, say) is the platform's and travels up unchanged.

#include <string>
#include <system_error>

#include "base/updater_error.h"
#include "platform/file_system.h"

namespace lw {

template <typename Case>
auto openForReadingRefusingLinks(FileSystem& fileSystem, const std::string& path,
                                 Case refusal) {
  try {
    return fileSystem.openForReading(path, FollowLinks::no);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels) raise(refusal);
    throw;
  }
}

// The same for an item directly inside an open directory.
template <typename Case>
auto openForReadingRefusingLinks(Directory& directory, const std::string& name, Case refusal) {
  try {
    return directory.openForReading(name);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels) raise(refusal);
    throw;
  }
}

}  // namespace lw
