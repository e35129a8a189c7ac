#pragma once
// The strict seal of a bundle's tree: which files a seal lists, and whether a bundle
// on disk still matches its seal. Internal to platform/.

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "standin/code_resources.h"

namespace lw::BundleSeal {

// The seal paths of every regular file below bundle, outside Contents/_CodeSignature,
// sorted bytewise. The walk never follows a link; anything anywhere below bundle that
// is neither a directory nor a regular file fails it: std::system_error with ELOOP for
// a symbolic link, EOPNOTSUPP for a FIFO, socket or device. A directory that cannot be
// listed fails with the listing's error.
std::vector<std::string> sealableFiles(FileSystem& fileSystem, const std::string& bundle);

// A seal of bundle as it is now, under `identifier`. Throws std::system_error for the
// walk and read failures above, std::invalid_argument for a file name that cannot be
// sealed (not valid UTF-8).
CodeResourcesDocument sealOf(FileSystem& fileSystem, const std::string& bundle,
                             std::string identifier);

// Whether the files of bundle are exactly the listed ones, each a regular file with
// its listed hash. False for any difference; read and walk failures throw as above.
bool matches(FileSystem& fileSystem, const std::string& bundle,
             const CodeResourcesDocument& document);

}  // namespace lw::BundleSeal
