#pragma once
// receipt.json and the layout of a staged update directory.
//
// Inside the caller's staging directory (0700):
//   <version>-<build>-<UUID>/          0700, new for every stage
//     LumenweaverUpdate.zip            0600
//     receipt.json                     0600, canonical JSON

#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

inline constexpr std::string_view stagedArtifactFileName = "LumenweaverUpdate.zip";
inline constexpr std::string_view receiptFileName = "receipt.json";
inline constexpr std::int64_t maximumReceiptBytes = 1'048'576;

struct StagedUpdateReceipt {
  std::int64_t schemaVersion = 0;
  std::string version;
  std::int64_t build = 0;
  std::string artifactFileName;
  std::string artifactSHA256;
  std::string manifestPayload;
  std::string manifestSignature;
  bool operator==(const StagedUpdateReceipt&) const = default;

  std::string canonicalBytes() const;
  // Throws JsonReadError for a document without the seven members of their kinds.
  static StagedUpdateReceipt decode(std::string_view bytes);
};

}  // namespace lw
