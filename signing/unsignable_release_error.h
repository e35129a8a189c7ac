#pragma once
// A release that sign-manifest refuses although key, options and output are sound:
// one that no client could take, or an archive that changed while it was hashed.
// None of OfflineManifestSigningError's sentences fits these, so this error carries
// none and the caller sees the fallback sentence; the reason is for tests.

#include <stdexcept>

namespace lw {

class UnsignableReleaseError : public std::runtime_error {
 public:
  enum class Reason {
    stagedNameTooLong,          // "<version>-<build>-<UUID>" is longer than a file name
    archiveTooLarge,            // past the clients' download limit
    archiveChangedWhileHashed,  // its size differs before and after hashing
  };

  explicit UnsignableReleaseError(Reason reason)
      : std::runtime_error("release cannot be signed"), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

}  // namespace lw
