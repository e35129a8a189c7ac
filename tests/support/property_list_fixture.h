#pragma once
// Property lists for fixtures: a dictionary built entry by entry and written as XML or,
// through libplist, as a binary property list with the same content.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::test {

class PropertyListBuilder {
 public:
  PropertyListBuilder& text(std::string_view key, std::string_view value);
  // An <integer> element with exactly this content, e.g. "-5" or "18446744073709551615".
  PropertyListBuilder& integer(std::string_view key, std::string_view decimal);
  PropertyListBuilder& boolean(std::string_view key, bool value);
  // Any other element, written as given, e.g. "<real>1.5</real>" or "<array/>".
  PropertyListBuilder& element(std::string_view key, std::string_view xml);
  PropertyListBuilder& without(std::string_view key);

  std::string xml() const;
  std::string binary() const;  // the XML parsed and written again by libplist

 private:
  PropertyListBuilder& set(std::string_view key, std::string xml);
  std::vector<std::pair<std::string, std::string>> entries_;  // key, value element
};

// The Info.plist of an application bundle: CFBundleIdentifier, CFBundleShortVersionString,
// CFBundleVersion (as text), CFBundlePackageType "APPL" and CFBundleExecutable
// "Lumenweaver".
PropertyListBuilder applicationInfo(std::string_view identifier, std::string_view version,
                                    std::string_view build);

}  // namespace lw::test
