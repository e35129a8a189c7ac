#include "security/update_manifest.h"

#include <gtest/gtest.h>

#include "security/update_security_error.h"
#include "support/manifest_fixture.h"
#include "support/raised_case.h"

namespace lw {
namespace {

using test::sampleManifest;

// The sample manifest's canonical bytes, written out so the encoder is checked against
// an independent expectation.
const std::string sampleBytes =
    R"({"appIdentifier":"com.lumenweaver.desktop",)"
    R"("artifactSHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
    R"("artifactURL":"https://updates.example.test/LumenweaverUpdate.zip",)"
    R"("build":317,"minimumSystemVersion":"13.0","schemaVersion":1,"version":"2.4.0"})";

std::optional<UpdateSecurityError> decodeFailure(std::string_view bytes) {
  return test::raisedCase<UpdateSecurityError>([&] { CanonicalUpdateManifest::decode(bytes); });
}

// sampleBytes with its first `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
  std::string bytes = sampleBytes;
  auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return bytes.replace(at, from.size(), to);
}

TEST(CanonicalUpdateManifest, EncodesMembersSortedWithoutWhitespace) {
  EXPECT_EQ(CanonicalUpdateManifest::encode(sampleManifest()), sampleBytes);
}

TEST(CanonicalUpdateManifest, RoundTripsToTheSameValueAndBytes) {
  UpdateManifest unusual = sampleManifest();
  unusual.schemaVersion = -9223372036854775807 - 1;
  unusual.appIdentifier = "caf\xC3\xA9 \"quoted\" back\\slash\ttab\x7F\x01";
  unusual.build = 0;
  unusual.version = "";
  for (const auto& manifest : {sampleManifest(), unusual}) {
    std::string bytes = CanonicalUpdateManifest::encode(manifest);
    EXPECT_EQ(CanonicalUpdateManifest::decode(bytes), manifest);
    EXPECT_EQ(CanonicalUpdateManifest::encode(CanonicalUpdateManifest::decode(bytes)), bytes);
  }
}

TEST(CanonicalUpdateManifest, AcceptsOnlyTheCanonicalBytes) {
  UpdateManifest accented = sampleManifest();
  accented.appIdentifier = "com.lumenweaver.d\xC3\xA9sktop";
  EXPECT_EQ(CanonicalUpdateManifest::decode(CanonicalUpdateManifest::encode(accented)), accented);

  const std::string declarationOrder =
      R"({"schemaVersion":1,"appIdentifier":"com.lumenweaver.desktop","version":"2.4.0",)"
      R"("build":317,"minimumSystemVersion":"13.0",)"
      R"("artifactURL":"https://updates.example.test/LumenweaverUpdate.zip",)"
      R"("artifactSHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})";

  struct Case {
    const char* why;
    std::string bytes;
  };
  const Case cases[] = {
      {"declaration order", declarationOrder},
      {"escaped solidi", edited("https://updates.example.test/", R"(https:\/\/updates.example.test\/)")},
      {"trailing line feed", sampleBytes + "\n"},
      {"leading space", " " + sampleBytes},
      {"space after colon", edited(R"("build":317)", R"("build": 317)")},
      {"byte-order mark", "\xEF\xBB\xBF" + sampleBytes},
      {"eighth member", edited(R"("version":"2.4.0"})", R"("version":"2.4.0","zextra":1})")},
      {"duplicated member", edited(R"("build":317,)", R"("build":316,"build":317,)")},
      {"escaped ASCII letter", edited("desktop", R"(d\u0065sktop)")},
      {"escaped non-ASCII letter", edited("desktop", R"(d\u00e9sktop)")},
      {"build with a fraction", edited("317", "317.0")},
      {"build with an exponent", edited("317", "317e0")},
      {"build with leading zero", edited("317", "0317")},
      {"build with plus sign", edited("317", "+317")},
      {"negative zero", edited(R"("schemaVersion":1)", R"("schemaVersion":-0)")},
      {"build as a string", edited("317", "\"317\"")},
      {"build of 2^63", edited("317", "9223372036854775808")},
      {"null member", edited("\"13.0\"", "null")},
      {"missing member", edited(R"("build":317,)", "")},
      {"invalid UTF-8", edited("desktop", "d\xC3sktop")},
      {"uppercase escape of a control character", edited("desktop", R"(desk\u001Ftop)")},
      {"array", "[" + sampleBytes + "]"},
      {"empty", ""},
      {"not JSON", "manifest"},
      {"two documents", sampleBytes + sampleBytes},
      {"embedded NUL after the object", sampleBytes + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decodeFailure(c.bytes), UpdateSecurityError::nonCanonicalPayload);
  }
  // The lowercase escape of a control character is the canonical form, so it passes.
  EXPECT_EQ(decodeFailure(edited("desktop", R"(desk\u001ftop)")), std::nullopt);
}

TEST(CanonicalSignedEnvelope, IsPayloadThenSignatureAsPlainStrings) {
  SignedUpdateManifestEnvelope envelope{"eyJh/+Q=", "c2ln/+8="};
  EXPECT_EQ(CanonicalSignedEnvelope::encode(envelope),
            R"({"payload":"eyJh/+Q=","signature":"c2ln/+8="})");
  EXPECT_EQ(CanonicalSignedEnvelope::encode({"", ""}), R"({"payload":"","signature":""})");
}

TEST(UpdateSecurityError, EveryCaseHasItsSentence) {
  struct Case {
    UpdateSecurityError error;
    const char* sentence;
  };
  const Case cases[] = {
      {UpdateSecurityError::malformedEnvelope, "The update manifest is malformed."},
      {UpdateSecurityError::malformedPublicKey, "This build has an invalid update verification key."},
      {UpdateSecurityError::invalidSignature, "The update manifest signature is invalid."},
      {UpdateSecurityError::nonCanonicalPayload, "The signed update manifest is not canonical."},
      {UpdateSecurityError::unsupportedSchema, "The update manifest format is unsupported."},
      {UpdateSecurityError::wrongApplication, "The update is intended for a different application."},
      {UpdateSecurityError::invalidVersion, "The update contains an invalid semantic version."},
      {UpdateSecurityError::invalidBuild, "The update contains an invalid build number."},
      {UpdateSecurityError::invalidMinimumSystemVersion,
       "The update contains an invalid system requirement."},
      {UpdateSecurityError::insecureArtifactURL,
       "The update artifact does not use a secure HTTPS URL."},
      {UpdateSecurityError::unsupportedArtifact, "The update artifact is not a supported archive."},
      {UpdateSecurityError::invalidArtifactHash, "The update artifact hash is malformed."},
      {UpdateSecurityError::artifactHashMismatch,
       "The downloaded update failed its signed hash check."},
      {UpdateSecurityError::incompatibleSystem, "The update requires a newer version of macOS."},
      {UpdateSecurityError::unsafeStagingDirectory, "The update staging directory is unsafe."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorDescription(c.error), c.sentence);
    // The sentence is what reaches the caller through the raised error.
    EXPECT_EQ(CaseError<UpdateSecurityError>(c.error).errorDescription(), c.sentence);
  }
}

}  // namespace
}  // namespace lw
