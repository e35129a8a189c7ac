#pragma once
// Reading a property-list file through the file-system seam; the parsing itself is
// base/property_list.h.

#include <optional>
#include <string>

#include "base/property_list.h"

namespace lw {

class FileSystem;

namespace PropertyList {

// Reads the file at path through fileSystem: opened without following a final link,
// a regular file on that descriptor, at most maximumFileBytes. Throws the platform's
// std::system_error when it cannot be read (EINVAL: not a regular file; EFBIG: too
// large); no value when its bytes are not such a dictionary (see parseDictionary).
std::optional<PropertyListDictionary> readDictionary(FileSystem& fileSystem,
                                                     const std::string& path);

}  // namespace PropertyList
}  // namespace lw
