#pragma once
// The seal of a signed bundle: Contents/_CodeSignature/CodeResources, one JSON object
// in the project's canonical form (keys sorted bytewise, no white space, no final line
// feed, strings escaped as the canonical JSON writer does):
//
//   {"files":{"<path>":"<sha256>",...},"identifier":"<signing identifier>","schemaVersion":1}
//
// A path names a regular file relative to the bundle, components joined by "/"; the
// hash is 64 lower-case hex digits. Files inside Contents/_CodeSignature/ are never
// listed (the seal cannot list itself).
//
// The decoder accepts exactly the bytes the encoder writes and nothing else, so a seal
// has one spelling and what is signed is what is checked.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

struct CodeResourcesDocument {
  // Sorted bytewise by path, each path once.
  std::vector<std::pair<std::string, std::string>> files;  // path, lower-case hex SHA-256
  std::string identifier;
  bool operator==(const CodeResourcesDocument&) const = default;
};

namespace CodeResources {

inline constexpr std::string_view signatureDirectory = "Contents/_CodeSignature";
inline constexpr std::string_view resourcesPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view signaturePath = "Contents/_CodeSignature/CodeSignature";
inline constexpr std::string_view notarizationPath = "Contents/_CodeSignature/Notarization";

inline constexpr std::size_t maximumResourcesBytes = 16 * 1024 * 1024;
inline constexpr std::size_t maximumSignatureBytes = 1024 * 1024;

// Whether path may be listed: UTF-8 (the JSON layer checks that), components joined by
// "/", none empty, "." or ".."; no NUL byte; not inside Contents/_CodeSignature/.
bool isSealablePath(std::string_view path);

// Whether a path lies at or below Contents/_CodeSignature.
bool isInsideSignatureDirectory(std::string_view path);

// The canonical bytes. Throws std::invalid_argument when a path is not sealable, the
// paths are not strictly increasing, a hash is not 64 lower-case hex digits, or a text
// is not valid UTF-8.
std::string encode(const CodeResourcesDocument& document);

// The document of canonical bytes; no value for anything else (other spelling, other
// members, schemaVersion other than 1, a path or hash that encode would refuse).
std::optional<CodeResourcesDocument> decode(std::string_view bytes);

}  // namespace CodeResources
}  // namespace lw
