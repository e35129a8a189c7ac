#include "support/property_list_fixture.h"

#include <plist/plist.h>

#include <algorithm>
#include <stdexcept>

namespace lw::test {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

PropertyListBuilder& PropertyListBuilder::set(std::string_view key, std::string xml) {
  without(key);
  entries_.emplace_back(std::string(key), std::move(xml));
  return *this;
}

PropertyListBuilder& PropertyListBuilder::text(std::string_view key, std::string_view value) {
  return set(key, "<string>" + escaped(value) + "</string>");
}

PropertyListBuilder& PropertyListBuilder::integer(std::string_view key, std::string_view decimal) {
  return set(key, "<integer>" + std::string(decimal) + "</integer>");
}

PropertyListBuilder& PropertyListBuilder::boolean(std::string_view key, bool value) {
  return set(key, value ? "<true/>" : "<false/>");
}

PropertyListBuilder& PropertyListBuilder::element(std::string_view key, std::string_view xml) {
  return set(key, std::string(xml));
}

PropertyListBuilder& PropertyListBuilder::without(std::string_view key) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  return *this;
}

std::string PropertyListBuilder::xml() const {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries_)
    out += "\t<key>" + escaped(key) + "</key>\n\t" + value + "\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::string PropertyListBuilder::binary() const {
  const std::string source = xml();
  plist_t root = nullptr;
  plist_from_xml(source.data(), static_cast<std::uint32_t>(source.size()), &root);
  if (root == nullptr) throw std::runtime_error("fixture property list does not parse");
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  if (bytes == nullptr) throw std::runtime_error("cannot write a binary property list");
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}

PropertyListBuilder applicationInfo(std::string_view identifier, std::string_view version,
                                    std::string_view build) {
  PropertyListBuilder builder;
  builder.text("CFBundleIdentifier", identifier)
      .text("CFBundleShortVersionString", version)
      .text("CFBundleVersion", build)
      .text("CFBundlePackageType", "APPL")
      .text("CFBundleExecutable", "Lumenweaver");
  return builder;
}

}  // namespace lw::test
