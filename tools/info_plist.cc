#include "info_plist.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"

namespace lw::tools {
namespace {

constexpr std::size_t maximumBytes = 1024 * 1024;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::optional<std::string> infoPlistText(FileSystem& fileSystem, const std::string& bundle,
                                         const std::string& key) {
  std::unique_ptr<ReadableFile> file =
      fileSystem.openForReading(paths::join(bundle, "Contents/Info.plist"), FollowLinks::no);
  if (file->status().kind != FileKind::regular)
    throw std::system_error(EINVAL, std::generic_category());
  const std::string bytes = file->readAll(maximumBytes);
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  const std::unique_ptr<void, PlistFree> root(parsed);
  if (!root || plist_get_node_type(parsed) != PLIST_DICT)
    throw std::runtime_error("Contents/Info.plist is not a property-list dictionary");
  plist_t value = plist_dict_get_item(parsed, key.c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(value, &text);
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  std::free(text);
  return result;
}

}  // namespace lw::tools
