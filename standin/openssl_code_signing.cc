// The code-signing services over sealed bundles. The objects handed out wrap the
// internal ones; every call catches everything, because the services answer with a
// status and never with an exception.
#include <exception>
#include <utility>

#include "platform/code_signing.h"
#include "standin/openssl_code_signing.h"
#include "standin/requirement_language.h"
#include "standin/sealed_bundle.h"

namespace lw {
namespace {

namespace Failure = CodeSigningFailure;

class OpenSSLStaticCode final : public StaticCode {
 public:
  explicit OpenSSLStaticCode(SealedBundle bundle) : bundle(std::move(bundle)) {}
  SealedBundle bundle;
};

class CompiledRequirement final : public CodeRequirement {
 public:
  explicit CompiledRequirement(std::vector<RequirementClause> clauses)
      : clauses(std::move(clauses)) {}
  std::vector<RequirementClause> clauses;
};

template <typename Body>
CodeSigningStatus answer(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    ERR_clear_error();
    return Failure::internalError;
  }
}

}  // namespace

OpenSSLCodeSigningServices::OpenSSLCodeSigningServices(FileSystem& fileSystem,
                                                       std::string anchorsDirectory)
    : fileSystem_(fileSystem), anchorsDirectory_(std::move(anchorsDirectory)) {}

CodeSigningStatus OpenSSLCodeSigningServices::createStaticCode(const std::string& bundlePath,
                                                               std::uint32_t flags,
                                                               std::unique_ptr<StaticCode>& code) {
  code.reset();
  return answer([&] {
    if (flags != CodeSigningFlags::defaults) return Failure::invalidFlags;
    std::optional<SealedBundle> bundle = SealedBundle::open(fileSystem_, bundlePath);
    if (!bundle) return Failure::notSigned;
    code = std::make_unique<OpenSSLStaticCode>(std::move(*bundle));
    return codeSigningSuccess;
  });
}

CodeSigningStatus OpenSSLCodeSigningServices::checkValidity(StaticCode& code, std::uint32_t flags,
                                                            const CodeRequirement* requirement) {
  return answer([&] {
    if (flags != (CodeSigningFlags::checkAllArchitectures | CodeSigningFlags::strictValidate))
      return Failure::invalidFlags;
    auto* ours = dynamic_cast<OpenSSLStaticCode*>(&code);
    const auto* compiled = dynamic_cast<const CompiledRequirement*>(requirement);
    if (ours == nullptr || (requirement != nullptr && compiled == nullptr))
      return Failure::invalidObject;
    if (!ours->bundle.hasIntegrity()) return Failure::signatureInvalid;
    if (!ours->bundle.isValid(fileSystem_)) return Failure::sealBroken;
    if (compiled == nullptr) return codeSigningSuccess;
    const TrustAnchors anchors = TrustAnchors::load(fileSystem_, anchorsDirectory_);
    if (!ours->bundle.satisfies(compiled->clauses, anchors)) return Failure::requirementUnsatisfied;
    return codeSigningSuccess;
  });
}

CodeSigningStatus OpenSSLCodeSigningServices::copySigningInformation(
    StaticCode& code, std::uint32_t flags, std::optional<SigningInformation>& information) {
  information.reset();
  return answer([&] {
    if (flags != CodeSigningFlags::signingInformation) return Failure::invalidFlags;
    auto* ours = dynamic_cast<OpenSSLStaticCode*>(&code);
    if (ours == nullptr) return Failure::invalidObject;
    // The signer is known only from a signature that verifies; nothing is reported of
    // one that does not.
    if (!ours->bundle.hasIntegrity()) return Failure::signatureInvalid;
    information = SigningInformation{Certificates::firstOrganizationalUnit(ours->bundle.signer()),
                                     ours->bundle.document().identifier};
    return codeSigningSuccess;
  });
}

CodeSigningStatus OpenSSLCodeSigningServices::createRequirement(
    const std::string& text, std::uint32_t flags, std::unique_ptr<CodeRequirement>& requirement) {
  requirement.reset();
  return answer([&] {
    if (flags != CodeSigningFlags::defaults) return Failure::invalidFlags;
    std::optional<std::vector<RequirementClause>> clauses = RequirementLanguage::compile(text);
    if (!clauses) return Failure::requirementSyntax;
    requirement = std::make_unique<CompiledRequirement>(std::move(*clauses));
    return codeSigningSuccess;
  });
}

}  // namespace lw
