#include "support/bundle_fixture.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "standin/bundle_signing.h"
#include "standin/certificates.h"
#include "support/mach_o_fixture.h"
#include "support/temp_directory.h"

namespace lw::test {
namespace {

// Directories as a release archive would unpack them, whatever the test's umask.
void openDirectories(const std::string& bundle) {
  ::chmod(bundle.c_str(), 0755);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle))
    if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0755);
}

// The certificates after the first in PEM text, as the signing tool reads them.
openssl::CertificateStack intermediatesOf(const SigningIdentity& identity) {
  auto chain = Certificates::fromPem(identity.chainPem);
  if (!chain) throw std::runtime_error("fixture chain is not PEM");
  X509_free(sk_X509_shift(chain->get()));
  return std::move(*chain);
}

}  // namespace

std::string plistString(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  return "<string>" + escaped + "</string>";
}

std::string plistInteger(std::int64_t value) {
  return "<integer>" + std::to_string(value) + "</integer>";
}

InfoPlist InfoPlist::release(std::string_view identifier, std::string_view version,
                             std::string_view build) {
  InfoPlist plist;
  plist.set("CFBundleIdentifier", plistString(identifier))
      .set("CFBundleShortVersionString", plistString(version))
      .set("CFBundleVersion", plistString(build))
      .set("CFBundlePackageType", plistString("APPL"))
      .set("CFBundleExecutable", plistString("Lumenweaver"));
  return plist;
}

InfoPlist& InfoPlist::set(std::string_view key, std::string valueElement) {
  for (auto& entry : entries_)
    if (entry.first == key) {
      entry.second = std::move(valueElement);
      return *this;
    }
  entries_.emplace_back(std::string(key), std::move(valueElement));
  return *this;
}

InfoPlist& InfoPlist::remove(std::string_view key) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  return *this;
}

std::optional<std::string> InfoPlist::valueElement(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  return std::nullopt;
}

std::string InfoPlist::xml() const {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries_) text += "\t<key>" + key + "</key>\n\t" + value + "\n";
  return text + "</dict>\n</plist>\n";
}

std::string InfoPlist::binary() const {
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

std::string BundleContents::identifier() const {
  const std::optional<std::string> element = infoPlist.valueElement("CFBundleIdentifier");
  const std::string open = "<string>", close = "</string>";
  if (!element || !element->starts_with(open) || !element->ends_with(close)) return "";
  return element->substr(open.size(), element->size() - open.size() - close.size());
}

std::string writeBundle(const std::string& directory, const BundleContents& contents,
                        const std::string& name) {
  const std::string bundle = directory + "/" + name;
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  writeFile(bundle + "/Contents/Info.plist", contents.infoPlist.xml(), 0644);
  writeFile(bundle + "/Contents/MacOS/" + contents.executableName,
            contents.executable.empty() ? releaseExecutable() : contents.executable, 0755);
  for (const auto& [path, bytes] : contents.files) {
    const std::string file = bundle + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeFile(file, bytes, 0644);
  }
  openDirectories(bundle);
  return bundle;
}

void signBundle(const std::string& bundle, const SigningIdentity& identity,
                const std::string& identifier) {
  PosixFileSystem fileSystem;
  BundleSigning::sign(fileSystem, bundle, identifier, identity.signer.certificate(),
                      identity.signer.key(), intermediatesOf(identity).get());
}

void notarizeBundle(const std::string& bundle, const SigningIdentity& notary) {
  PosixFileSystem fileSystem;
  BundleSigning::notarize(fileSystem, bundle, notary.signer.certificate(), notary.signer.key(),
                          intermediatesOf(notary).get());
}

}  // namespace lw::test
