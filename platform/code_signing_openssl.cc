// Placeholder until the seal checks land: every service fails, so nothing verifies.
#include "platform/code_signing.h"

#include <utility>

namespace lw {

namespace {
constexpr CodeSigningStatus unimplemented = -1;
}

OpenSSLCodeSigningServices::OpenSSLCodeSigningServices(FileSystem& fileSystem,
                                                       std::string anchorsDirectory)
    : fileSystem_(fileSystem), anchorsDirectory_(std::move(anchorsDirectory)) {}

CodeSigningStatus OpenSSLCodeSigningServices::createStaticCode(const std::string&, std::uint32_t,
                                                               std::unique_ptr<StaticCode>&) {
  return unimplemented;
}
CodeSigningStatus OpenSSLCodeSigningServices::checkValidity(StaticCode&, std::uint32_t,
                                                            const CodeRequirement*) {
  return unimplemented;
}
CodeSigningStatus OpenSSLCodeSigningServices::copySigningInformation(
    StaticCode&, std::uint32_t, std::optional<SigningInformation>&) {
  return unimplemented;
}
CodeSigningStatus OpenSSLCodeSigningServices::createRequirement(
    const std::string&, std::uint32_t, std::unique_ptr<CodeRequirement>&) {
  return unimplemented;
}

}  // namespace lw
