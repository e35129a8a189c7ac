#include "standin/bundle_signing.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/paths.h"
#include "standin/bundle_seal.h"
#include "standin/code_resources.h"
#include "standin/detached_signature.h"
#include "standin/sealed_bundle.h"

namespace lw::BundleSigning {
namespace {

constexpr std::uint32_t sealFileMode = 0644;
constexpr std::uint32_t sealDirectoryMode = 0755;

std::string inBundle(const std::string& bundle, std::string_view relative) {
  return paths::join(bundle, std::string(relative));
}

void ensureSignatureDirectory(FileSystem& fileSystem, const std::string& bundle) {
  const std::string directory = inBundle(bundle, CodeResources::signatureDirectory);
  try {
    if (fileSystem.itemStatus(directory).kind == FileKind::directory) return;
    throw std::system_error(ENOTDIR, std::generic_category());
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
  }
  fileSystem.createDirectory(directory, sealDirectoryMode, false);
}

}  // namespace

void sign(FileSystem& fileSystem, const std::string& bundle, const std::string& identifier,
          X509* signer, EVP_PKEY* key, STACK_OF(X509) * intermediates) {
  const std::string resources =
      CodeResources::encode(BundleSeal::sealOf(fileSystem, bundle, identifier));
  const std::string signature = signDetached(resources, signer, key, intermediates);
  ensureSignatureDirectory(fileSystem, bundle);
  fileSystem.removeTree(inBundle(bundle, CodeResources::notarizationPath));
  fileSystem.writeFileAtomically(inBundle(bundle, CodeResources::resourcesPath), resources,
                                 sealFileMode);
  fileSystem.writeFileAtomically(inBundle(bundle, CodeResources::signaturePath), signature,
                                 sealFileMode);
}

void notarize(FileSystem& fileSystem, const std::string& bundle, X509* notary, EVP_PKEY* key,
              STACK_OF(X509) * intermediates) {
  std::optional<SealedBundle> sealed = SealedBundle::open(fileSystem, bundle);
  if (!sealed) throw std::runtime_error("the bundle is not signed");
  if (!sealed->isValid(fileSystem))
    throw std::runtime_error("the bundle's seal is not valid: sign it again");
  const std::string ticket = signDetached(sealed->resourcesBytes(), notary, key, intermediates);
  fileSystem.writeFileAtomically(inBundle(bundle, CodeResources::notarizationPath), ticket,
                                 sealFileMode);
}

}  // namespace lw::BundleSigning
