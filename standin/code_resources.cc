#include "standin/code_resources.h"

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/paths.h"

namespace lw::CodeResources {
namespace {

using Json = nlohmann::json;

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One JSON string in the canonical writer's spelling.
std::string quoted(const std::string& text) {
  try {
    return Json(text).dump();
  } catch (const Json::exception&) {
    throw std::invalid_argument("seal text is not valid UTF-8");
  }
}

// Reads the document's structure from parser events, refusing at the first event that
// does not belong to it, so no tree of a hostile input is ever built. The exact
// spelling is checked afterwards by encoding the result again.
class DocumentReader final : public nlohmann::json_sax<Json> {
 public:
  CodeResourcesDocument document;
  bool sawFiles = false, sawIdentifier = false, sawSchemaVersion = false;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 1 || rootKey_ != RootKey::schemaVersion || value != 1) return false;
    return take(sawSchemaVersion);
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ == 2) {
      document.files.emplace_back(std::move(path_), std::move(value));
      return true;
    }
    if (depth_ != 1 || rootKey_ != RootKey::identifier) return false;
    document.identifier = std::move(value);
    return take(sawIdentifier);
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && !started_) {
      started_ = true;
      depth_ = 1;
      return true;
    }
    if (depth_ != 1 || rootKey_ != RootKey::files || !take(sawFiles)) return false;
    depth_ = 2;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 2) {
      path_ = std::move(name);
      return true;
    }
    if (name == "files")
      rootKey_ = RootKey::files;
    else if (name == "identifier")
      rootKey_ = RootKey::identifier;
    else if (name == "schemaVersion")
      rootKey_ = RootKey::schemaVersion;
    else
      return false;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class RootKey { none, files, identifier, schemaVersion };
  // Marks a root member as seen; a second occurrence refuses the document.
  static bool take(bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
  }
  int depth_ = 0;
  bool started_ = false;
  RootKey rootKey_ = RootKey::none;
  std::string path_;
};

}  // namespace

bool isInsideSignatureDirectory(std::string_view path) {
  return path == signatureDirectory ||
         (path.starts_with(signatureDirectory) && path.size() > signatureDirectory.size() &&
          path[signatureDirectory.size()] == '/');
}

bool isSealablePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  return paths::hasOnlyPlainComponents(path) && !isInsideSignatureDirectory(path);
}

std::string encode(const CodeResourcesDocument& document) {
  std::string bytes = "{\"files\":{";
  const std::string* previous = nullptr;
  for (const auto& [path, digest] : document.files) {
    if (!isSealablePath(path)) throw std::invalid_argument("path cannot be sealed");
    if (previous != nullptr && !(*previous < path))
      throw std::invalid_argument("sealed paths are not strictly increasing");
    if (!isLowerHexDigest(digest)) throw std::invalid_argument("sealed hash is malformed");
    if (previous != nullptr) bytes += ',';
    bytes += quoted(path);
    bytes += ':';
    bytes += quoted(digest);
    previous = &path;
  }
  bytes += "},\"identifier\":";
  bytes += quoted(document.identifier);
  bytes += ",\"schemaVersion\":1}";
  return bytes;
}

std::optional<CodeResourcesDocument> decode(std::string_view bytes) {
  if (bytes.size() > maximumResourcesBytes) return std::nullopt;
  DocumentReader reader;
  try {
    if (!Json::sax_parse(bytes, &reader, Json::input_format_t::json, true)) return std::nullopt;
    if (!reader.sawFiles || !reader.sawIdentifier || !reader.sawSchemaVersion)
      return std::nullopt;
    // Sorted, unique, well-formed entries and the one spelling of them.
    if (encode(reader.document) != bytes) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.document);
}

}  // namespace lw::CodeResources
