#pragma once
// Code-signing chains minted at test time: a root, a Developer ID intermediate (with
// the marker 1.2.840.113635.100.6.2.6) and leaves (with 1.2.840.113635.100.6.1.13 and
// the team as OU), the variants that must fail, and a notary root with its leaf.
//
//   test::CodeSigningFixture signing;                 // team test::teamIdentifier
//   installation.trustCodeSigningRoot(signing.rootPem());
//   installation.trustNotaryRoot(signing.notaryRootPem());
//   test::signBundle(bundle, signing.identity(), test::appIdentifier);
//   test::notarizeBundle(bundle, signing.notary());

#include <map>
#include <string>

#include "support/test_identity.h"
#include "tools/test_ca/certificate_minting.h"

namespace lw::test {

inline constexpr const char* developerIdIntermediateMarker = "1.2.840.113635.100.6.2.6";
inline constexpr const char* developerIdLeafMarker = "1.2.840.113635.100.6.1.13";

// A key with the certificates that go with it.
struct SigningIdentity {
  MintedCertificate signer;
  std::string chainPem;  // the signer's certificate first, then the intermediates
  std::string keyPem() const { return signer.keyPem(); }
};

enum class LeafVariant {
  developerId,               // the release form
  withoutLeafMarker,         // leaf lacks 1.2.840.113635.100.6.1.13
  withoutIntermediateMarker, // issued by an intermediate lacking 1.2.840.113635.100.6.2.6
  otherTeam,                 // OU is otherTeam()
  withoutTeam,               // no OU at all
  selfSigned,                // its own root, never installed; the team is the expected one
  expired,                   // not valid any more
  criticalMarkers,           // both markers marked critical (intermediate and leaf)
  serverAuthOnly,            // extended key usage serverAuth alone, both markers
  anyExtendedKeyUsage,       // extended key usage anyExtendedKeyUsage
  withoutExtendedKeyUsage,   // no extended key usage extension
};

class CodeSigningFixture {
 public:
  explicit CodeSigningFixture(std::string team = teamIdentifier);

  const std::string& team() const { return team_; }
  static std::string otherTeam() { return "OTHERTEAM9"; }

  std::string rootPem() const { return root_.certificatePem(); }
  // Minted on first use and kept, so repeated calls give the same identity.
  const SigningIdentity& identity(LeafVariant variant = LeafVariant::developerId);

  std::string notaryRootPem() const { return notaryRoot_.certificatePem(); }
  const SigningIdentity& notary() const { return notary_; }
  // A notary whose leaf is for TLS servers only (serverAuth): tickets judge the chain.
  const SigningIdentity& serverAuthNotary() const { return serverAuthNotary_; }

 private:
  std::string team_;
  MintedCertificate root_;
  MintedCertificate intermediate_;
  MintedCertificate unmarkedIntermediate_;
  MintedCertificate criticalIntermediate_;
  MintedCertificate notaryRoot_;
  SigningIdentity notary_;
  SigningIdentity serverAuthNotary_;
  std::map<LeafVariant, SigningIdentity> identities_;
};

}  // namespace lw::test
