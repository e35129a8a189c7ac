#pragma once
// What every client can take of a release. The download refuses an archive past the
// size limit and staging needs a directory named after the version and build; the
// signer checks both before it signs, so that no release is published that every
// client would download in vain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

namespace ArtifactDownloadSizePolicy {
inline constexpr std::int64_t maximumBytes = 536'870'912;
constexpr bool allows(std::int64_t byteCount) {
  return byteCount >= 0 && byteCount <= maximumBytes;
}
}  // namespace ArtifactDownloadSizePolicy

// The staged update directory is "<version>-<build>-<UUID>", one file name, which
// may be at most 255 bytes long.
namespace StagedUpdateDirectoryName {
inline constexpr std::size_t maximumBytes = 255;
inline constexpr std::size_t uuidTextBytes = 36;

std::string make(std::string_view version, std::int64_t build, std::string_view uuid);
// Whether the name for this version and build, with any UUID, fits in one file name.
bool fits(std::string_view version, std::int64_t build);
// Whether name has that form: some version text, "-", a decimal build, "-" and a UUID
// in upper-case text form.
bool matches(std::string_view name);
}  // namespace StagedUpdateDirectoryName

}  // namespace lw
