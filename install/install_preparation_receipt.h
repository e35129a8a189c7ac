#pragma once
// install-preparation.json and the layout of a preparation directory.
//
// Inside the staged update directory:
//   InstallPreparation-<UUID>/         0700, new for every prepare-install run
//     Lumenweaver.app/                 the verified candidate
//     install-preparation.json         0600, canonical JSON

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lw {

inline constexpr std::string_view preparationDirectoryPrefix = "InstallPreparation-";
inline constexpr std::string_view preparationReceiptFileName = "install-preparation.json";
inline constexpr std::int64_t maximumPreparationReceiptBytes = 1'048'576;

// install-preparation.json
struct InstallPreparationReceipt {
  std::int64_t schemaVersion = 1;
  std::string applicationIdentifier;
  std::string version;
  std::int64_t build = 0;
  std::string artifactSHA256;
  std::string candidateDirectoryName;
  bool operator==(const InstallPreparationReceipt&) const = default;

  std::string canonicalBytes() const;
  // Throws JsonReadError for a document without the six members of their kinds.
  static InstallPreparationReceipt decode(std::string_view bytes);
};

// The preparation directory's parent is the staged directory, its name begins with
// "InstallPreparation-", and it is a directory, not a link; else unsafePreparation.
void validatePreparationDirectory(Platform& platform, const std::string& preparationDirectory,
                                  const std::string& stagedDirectory);
// Reads install-preparation.json back: regular file, no link, at most 1 MiB, six
// members, schemaVersion 1; else unsafePreparation (a missing file: platform error).
InstallPreparationReceipt loadPreparationReceipt(Platform& platform,
                                                 const std::string& preparationDirectory);

}  // namespace lw
