#pragma once
// One signed bundle opened for checking: its seal document, the signature over it and
// the verdicts already reached, so that a second check of the same object costs
// nothing. An object lives for one verification; a bundle changed on disk in between
// needs a new one. Internal to platform/.

#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "standin/certificates.h"
#include "standin/code_resources.h"
#include "standin/detached_signature.h"
#include "standin/requirement_language.h"

namespace lw {

class SealedBundle {
 public:
  // Opens the seal of the bundle at path: path is a directory (not a link), so are
  // Contents and Contents/_CodeSignature, CodeResources is a regular file of at most
  // 16 MiB in canonical form and CodeSignature a regular file of at most 1 MiB that
  // parses as a detached signature. No value otherwise, read failures included.
  static std::optional<SealedBundle> open(FileSystem& fileSystem, const std::string& path);

  // The signature verifies over the CodeResources bytes with the signer it carries.
  // Decided once.
  bool hasIntegrity();
  // Integrity, then the strict seal walk and every listed hash. Decided once; a read
  // or walk failure is a failed check.
  bool isValid(FileSystem& fileSystem);
  // Whether the requirement holds for this seal, its chain built to `anchors`.
  // Integrity is required; validity is the caller's to check first.
  bool satisfies(const std::vector<RequirementClause>& requirement, const TrustAnchors& anchors);

  const std::string& path() const { return path_; }
  const std::string& resourcesBytes() const { return resources_; }
  const CodeResourcesDocument& document() const { return document_; }
  // The signer's certificate, null until hasIntegrity() has succeeded.
  X509* signer() const { return signature_.signer(); }
  // Every certificate the signature carries, the signer's among them.
  STACK_OF(X509) * certificates() const { return signature_.certificates(); }

 private:
  SealedBundle(std::string path, std::string resources, CodeResourcesDocument document,
               DetachedSignature signature)
      : path_(std::move(path)),
        resources_(std::move(resources)),
        document_(std::move(document)),
        signature_(std::move(signature)) {}

  std::string path_;
  std::string resources_;
  CodeResourcesDocument document_;
  DetachedSignature signature_;
  std::optional<bool> integrity_;
  std::optional<bool> validity_;
};

// Reads a regular file of a seal (never through a final link), at most maximumBytes;
// no value on any doubt.
std::optional<std::string> readSealFile(FileSystem& fileSystem, const std::string& path,
                                        std::size_t maximumBytes);

}  // namespace lw
