#include "standin/gatekeeper_assessment.h"

#include <exception>

#include "base/paths.h"
#include "standin/sealed_bundle.h"

namespace lw::GatekeeperAssessment {
namespace {

// The ticket: over exactly the seal's bytes, by a signer that chains to a notary root.
bool isNotarized(FileSystem& fileSystem, const InstallationLayout& layout,
                 const SealedBundle& bundle) {
  std::optional<std::string> ticketBytes = readSealFile(
      fileSystem, paths::join(bundle.path(), std::string(CodeResources::notarizationPath)),
      CodeResources::maximumSignatureBytes);
  if (!ticketBytes) return false;
  std::optional<DetachedSignature> ticket = DetachedSignature::parse(*ticketBytes);
  if (!ticket || !ticket->verifies(bundle.resourcesBytes())) return false;
  const TrustAnchors notaries = TrustAnchors::load(fileSystem, layout.notaryAnchors());
  return notaries.chainFor(ticket->signer(), ticket->certificates(), LeafPurpose::any).has_value();
}

}  // namespace

bool accepts(FileSystem& fileSystem, const InstallationLayout& layout, const std::string& path) {
  try {
    std::optional<SealedBundle> bundle = SealedBundle::open(fileSystem, path);
    if (!bundle || !bundle->isValid(fileSystem)) return false;
    const auto requirement = RequirementLanguage::compile(developerIdRequirement);
    const TrustAnchors anchors = TrustAnchors::load(fileSystem, layout.codeSigningAnchors());
    if (!requirement || !bundle->satisfies(*requirement, anchors)) return false;
    return isNotarized(fileSystem, layout, *bundle);
  } catch (const std::exception&) {
    ERR_clear_error();
    return false;
  }
}

}  // namespace lw::GatekeeperAssessment
