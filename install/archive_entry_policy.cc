#include <algorithm>
#include <string_view>

#include "base/paths.h"
#include "base/utf8.h"
#include "install/update_archive.h"
#include "install/update_install_error.h"

namespace lw {

namespace {

// How far below the bundle an entry may lie. Applications nest a few dozen levels at
// most; every tree walk of the installer (the link scan, the seal, the copy beside
// the installed application) holds a descriptor or two per level, so a deeper tree
// could exhaust the usual limit of 1,024 descriptors and could not be installed, or
// even cleaned up.
constexpr std::size_t deepestLevelBelowBundle = 128;

bool hasControlCharacter(std::string_view name) {
  // In UTF-8 every scalar below U+0020 and U+007F is the single byte of that value,
  // and no byte of a longer sequence is below 0x80.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// "Lumenweaver.app/a/b" lies two levels below the bundle: one per "/".
bool isWithinDepthLimit(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) <=
         deepestLevelBelowBundle;
}

bool isSafeName(std::string_view name) {
  if (!UTF8::isValid(name)) return false;
  if (name.ends_with('/')) name.remove_suffix(1);  // a directory entry: one "/" only
  if (name.empty() || name.starts_with('/')) return false;
  if (name.find('\\') != std::string_view::npos || hasControlCharacter(name)) return false;
  if (name != archivedBundleName && !name.starts_with(archivedBundlePrefix)) return false;
  return paths::hasOnlyPlainComponents(name) && isWithinDepthLimit(name);
}

}  // namespace

void UpdateArchiveEntryPolicy::validate(const std::vector<std::string>& names) {
  if (names.empty()) raise(UpdateInstallError::unsafeArchive);
  for (const std::string& name : names)
    if (!isSafeName(name)) raise(UpdateInstallError::unsafeArchive);
}

}  // namespace lw
