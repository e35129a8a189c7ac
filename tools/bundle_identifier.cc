#include "bundle_identifier.h"

#include <plist/plist.h>

#include "platform/paths.h"
#include "signing_identity.h"

namespace lw::tools {

std::string bundleIdentifierOf(FileSystem& fileSystem, const std::string& bundle) {
  const std::string path = paths::join(bundle, "Contents/Info.plist");
  ReadableFile file = fileSystem.openForReading(path, FollowLinks::no);
  const std::string bytes = file.readAll(1024 * 1024);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::string identifier;
  if (root != nullptr && plist_get_node_type(root) == PLIST_DICT) {
    plist_t value = plist_dict_get_item(root, "CFBundleIdentifier");
    if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text != nullptr) identifier = text;
      free(text);
    }
  }
  plist_free(root);
  if (identifier.empty()) throw ToolError(path + ": no CFBundleIdentifier; give --identifier");
  return identifier;
}

}  // namespace lw::tools
