#include "standin/sealed_bundle.h"

#include <exception>
#include <system_error>

#include "base/paths.h"
#include "platform/small_file.h"
#include "standin/bundle_seal.h"

namespace lw {
namespace {

bool isDirectory(FileSystem& fileSystem, const std::string& path) {
  return fileSystem.itemStatus(path).kind == FileKind::directory;
}

}  // namespace

std::optional<std::string> readSealFile(FileSystem& fileSystem, const std::string& path,
                                        std::size_t maximumBytes) {
  try {
    return readSmallRegularFile(fileSystem, path, maximumBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<SealedBundle> SealedBundle::open(FileSystem& fileSystem, const std::string& path) {
  try {
    // Each level as itself, never through a link: the seal must be inside the bundle.
    if (!isDirectory(fileSystem, path) || !isDirectory(fileSystem, paths::join(path, "Contents")) ||
        !isDirectory(fileSystem,
                     paths::join(path, std::string(CodeResources::signatureDirectory))))
      return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<std::string> resources =
      readSealFile(fileSystem, paths::join(path, std::string(CodeResources::resourcesPath)),
                   CodeResources::maximumResourcesBytes);
  if (!resources) return std::nullopt;
  std::optional<CodeResourcesDocument> document = CodeResources::decode(*resources);
  if (!document) return std::nullopt;
  std::optional<std::string> signatureBytes =
      readSealFile(fileSystem, paths::join(path, std::string(CodeResources::signaturePath)),
                   CodeResources::maximumSignatureBytes);
  if (!signatureBytes) return std::nullopt;
  std::optional<DetachedSignature> signature = DetachedSignature::parse(*signatureBytes);
  if (!signature) return std::nullopt;
  return SealedBundle(path, std::move(*resources), std::move(*document), std::move(*signature));
}

bool SealedBundle::hasIntegrity() {
  if (!integrity_) integrity_ = signature_.verifies(resources_);
  return *integrity_;
}

bool SealedBundle::isValid(FileSystem& fileSystem) {
  if (!validity_) {
    bool valid = false;
    if (hasIntegrity()) {
      try {
        valid = BundleSeal::matches(fileSystem, path_, document_);
      } catch (const std::exception&) {
        valid = false;  // an unreadable bundle is not a valid one
      }
    }
    validity_ = valid;
  }
  return *validity_;
}

bool SealedBundle::satisfies(const std::vector<RequirementClause>& requirement,
                             const TrustAnchors& anchors) {
  if (!hasIntegrity()) return false;
  std::optional<openssl::CertificateStack> chain =
      anchors.chainFor(signature_.signer(), signature_.certificates(), LeafPurpose::codeSigning);
  return RequirementLanguage::holds(requirement, document_.identifier,
                                    chain ? chain->get() : nullptr);
}

}  // namespace lw
