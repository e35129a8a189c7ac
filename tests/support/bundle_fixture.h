#pragma once
// Application bundles for tests: Contents/Info.plist, Contents/MacOS/<executable> and
// a few resources, written into a directory and signed in the installer's format.
//
//   test::BundleContents contents;                          // a valid release bundle
//   contents.infoPlist.set("CFBundleVersion", test::plistInteger(42));
//   std::string app = test::writeBundle(directory.path(), contents);
//   test::signBundle(app, signing.identity(), contents.identifier());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/code_signing_fixture.h"
#include "support/test_identity.h"

namespace lw::test {

// XML value elements of a property list.
std::string plistString(std::string_view text);  // escapes & < >
std::string plistInteger(std::int64_t value);

// The keys of an Info.plist in order, each with its value as an XML element.
class InfoPlist {
 public:
  // CFBundleIdentifier, CFBundleShortVersionString, CFBundleVersion (text),
  // CFBundlePackageType APPL and CFBundleExecutable "Lumenweaver".
  static InfoPlist release(std::string_view identifier = appIdentifier,
                           std::string_view version = "2.4.0", std::string_view build = "240");
  InfoPlist& set(std::string_view key, std::string valueElement);
  InfoPlist& remove(std::string_view key);
  std::optional<std::string> valueElement(std::string_view key) const;
  std::string xml() const;
  std::string binary() const;  // the same list as libplist writes it in binary form

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct BundleContents {
  InfoPlist infoPlist = InfoPlist::release();
  std::string executableName = "Lumenweaver";  // the file under Contents/MacOS/
  std::string executable;                      // empty: releaseExecutable()
  // Further files by path relative to the bundle.
  std::vector<std::pair<std::string, std::string>> files = {
      {"Contents/Resources/en.lproj/Localizable.strings", "\"Update\" = \"Update\";\n"},
      {"Contents/Resources/Icon.icns", "icns"}};
  std::string identifier() const;  // the text of CFBundleIdentifier ("" when not text)
};

// Writes the bundle as directory/name (directories 0755, files 0644, the executable
// 0755) and returns its path. Aborts the test when it cannot.
std::string writeBundle(const std::string& directory, const BundleContents& contents,
                        const std::string& name = "Lumenweaver.app");

// Seals and signs in-process, as lumenweaver-codesign sign does.
void signBundle(const std::string& bundle, const SigningIdentity& identity,
                const std::string& identifier);
// Adds the notarization ticket in-process, as lumenweaver-codesign notarize does.
void notarizeBundle(const std::string& bundle, const SigningIdentity& notary);

}  // namespace lw::test
