#include "platform/property_list_file.h"

#include "platform/small_file.h"

namespace lw {
namespace PropertyList {

std::optional<PropertyListDictionary> readDictionary(FileSystem& fileSystem,
                                                     const std::string& path) {
  return parseDictionary(readSmallRegularFile(fileSystem, path, maximumFileBytes));
}

}  // namespace PropertyList
}  // namespace lw
