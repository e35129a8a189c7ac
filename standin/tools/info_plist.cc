#include "standin/tools/info_plist.h"

#include <stdexcept>

#include "base/paths.h"
#include "platform/property_list_file.h"

namespace lw::tools {

std::optional<std::string> infoPlistText(FileSystem& fileSystem, const std::string& bundle,
                                         const std::string& key) {
  std::optional<PropertyListDictionary> dictionary =
      PropertyList::readDictionary(fileSystem, paths::join(bundle, "Contents/Info.plist"));
  if (!dictionary)
    throw std::runtime_error("Contents/Info.plist is not a property-list dictionary");
  auto found = dictionary->find(key);
  if (found == dictionary->end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace lw::tools
