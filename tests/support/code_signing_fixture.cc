#include "support/code_signing_fixture.h"

#include <utility>

namespace lw::test {
namespace {

CertificateSpec authoritySpec(std::string name, std::vector<std::string> markers = {},
                              bool critical = false) {
  CertificateSpec spec;
  spec.commonName = std::move(name);
  spec.authority = true;
  spec.nullExtensions = std::move(markers);
  spec.nullExtensionsCritical = critical;
  return spec;
}

CertificateSpec leafSpec(std::string name, std::vector<std::string> units,
                         std::vector<std::string> markers = {developerIdLeafMarker},
                         std::string usage = "codeSigning") {
  CertificateSpec spec;
  spec.commonName = std::move(name);
  spec.organizationalUnits = std::move(units);
  spec.extendedKeyUsage = std::move(usage);
  spec.nullExtensions = std::move(markers);
  return spec;
}

SigningIdentity issued(const CertificateSpec& spec, const MintedCertificate& issuer) {
  MintedCertificate leaf = MintedCertificate::mint(spec, &issuer);
  return {leaf, leaf.certificatePem() + issuer.certificatePem()};
}

}  // namespace

CodeSigningFixture::CodeSigningFixture(std::string team)
    : team_(std::move(team)),
      root_(MintedCertificate::mint(authoritySpec("Lumenweaver Test Signing Root"), nullptr)),
      intermediate_(MintedCertificate::mint(
          authoritySpec("Lumenweaver Test Developer ID CA", {developerIdIntermediateMarker}),
          &root_)),
      unmarkedIntermediate_(
          MintedCertificate::mint(authoritySpec("Lumenweaver Test Unmarked CA"), &root_)),
      criticalIntermediate_(MintedCertificate::mint(
          authoritySpec("Lumenweaver Test Critical CA", {developerIdIntermediateMarker}, true),
          &root_)),
      notaryRoot_(MintedCertificate::mint(authoritySpec("Lumenweaver Test Notary Root"), nullptr)),
      notary_(issued(leafSpec("Lumenweaver Test Notary", {}, {}), notaryRoot_)),
      serverAuthNotary_(
          issued(leafSpec("Lumenweaver Test TLS Notary", {}, {}, "serverAuth"), notaryRoot_)) {}

const SigningIdentity& CodeSigningFixture::identity(LeafVariant variant) {
  auto found = identities_.find(variant);
  if (found != identities_.end()) return found->second;
  const std::string name = "Developer ID Application: Lumenweaver Tests";
  SigningIdentity identity;
  switch (variant) {
    case LeafVariant::developerId:
      identity = issued(leafSpec(name, {team_}), intermediate_);
      break;
    case LeafVariant::withoutLeafMarker:
      identity = issued(leafSpec(name, {team_}, {}), intermediate_);
      break;
    case LeafVariant::withoutIntermediateMarker:
      identity = issued(leafSpec(name, {team_}), unmarkedIntermediate_);
      break;
    case LeafVariant::otherTeam:
      identity = issued(leafSpec(name, {otherTeam()}), intermediate_);
      break;
    case LeafVariant::withoutTeam:
      identity = issued(leafSpec(name, {}), intermediate_);
      break;
    case LeafVariant::selfSigned: {
      MintedCertificate self = MintedCertificate::mint(leafSpec(name, {team_}), nullptr);
      identity = {self, self.certificatePem()};
      break;
    }
    case LeafVariant::expired: {
      CertificateSpec spec = leafSpec(name, {team_});
      spec.validFromSeconds = -3 * 24 * 3600;
      spec.validToSeconds = -24 * 3600;
      identity = issued(spec, intermediate_);
      break;
    }
    case LeafVariant::criticalMarkers: {
      CertificateSpec spec = leafSpec(name, {team_});
      spec.nullExtensionsCritical = true;
      identity = issued(spec, criticalIntermediate_);
      break;
    }
    case LeafVariant::serverAuthOnly:
      identity = issued(leafSpec(name, {team_}, {developerIdLeafMarker}, "serverAuth"), intermediate_);
      break;
    case LeafVariant::anyExtendedKeyUsage:
      identity = issued(leafSpec(name, {team_}, {developerIdLeafMarker}, "anyExtendedKeyUsage"),
                        intermediate_);
      break;
    case LeafVariant::withoutExtendedKeyUsage:
      identity = issued(leafSpec(name, {team_}, {developerIdLeafMarker}, ""), intermediate_);
      break;
  }
  return identities_.emplace(variant, std::move(identity)).first->second;
}

}  // namespace lw::test
