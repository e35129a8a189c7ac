#include "security/update_manifest_verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/manifest_fixture.h"
#include "support/raised_case.h"

namespace lw {
namespace {

using test::base64Of;
using test::otherSigningKey;
using test::sampleManifest;
using test::signBytes;
using test::signedEnvelope;
using test::signedEnvelopeForPayload;
using test::testSigningKey;
using Error = UpdateSecurityError;

// A newer installed build would make the sample "not newer"; these are older.
constexpr std::string_view installedVersion = "2.3.0";
constexpr std::int64_t installedBuild = 300;

struct Caller {
  std::string publicKeyBase64 = testSigningKey().publicKeyBase64;
  std::string applicationIdentifier = test::appIdentifier;
  std::string currentVersion = std::string(installedVersion);
  std::int64_t currentBuild = installedBuild;
};

ValidatedUpdate verify(std::string_view envelope, const Caller& caller = {}) {
  return UpdateManifestVerifier::verify(
      envelope, InstalledRelease{caller.publicKeyBase64, caller.applicationIdentifier,
                                 caller.currentVersion, caller.currentBuild});
}

std::optional<Error> failure(std::string_view envelope, const Caller& caller = {}) {
  return test::raisedCase<Error>([&] { verify(envelope, caller); });
}

// A signed sample manifest, edited (or the caller's arguments edited), and the case
// the verifier then raises; no value: accepted.
struct EditCase {
  const char* why;
  std::function<void(UpdateManifest&, Caller&)> edit;
  std::optional<Error> expected;
};

template <std::size_t N>
void expectOutcomes(const EditCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateManifest manifest = sampleManifest();
    Caller caller;
    c.edit(manifest, caller);
    EXPECT_EQ(failure(signedEnvelope(manifest), caller), c.expected);
  }
}

std::string envelopeOf(std::string_view payload, std::string_view signature) {
  return CanonicalSignedEnvelope::encode({std::string(payload), std::string(signature)});
}

// A correctly signed envelope, as a sign-manifest run would write it.
const std::string& goodEnvelope() {
  static const std::string envelope = signedEnvelope(sampleManifest());
  return envelope;
}

const std::string& goodPayload() {
  static const std::string payload = CanonicalUpdateManifest::encode(sampleManifest());
  return payload;
}

std::string goodSignatureBase64() { return base64Of(signBytes(goodPayload())); }

TEST(UpdateManifestVerifier, AcceptsTheSignedSampleManifest) {
  ValidatedUpdate result = verify(goodEnvelope());
  EXPECT_EQ(result.manifest, sampleManifest());
  EXPECT_EQ(result.envelope.payload, base64Of(goodPayload()));
  EXPECT_EQ(result.envelope.signature, goodSignatureBase64());
  EXPECT_TRUE(result.isNewer);
  // The parsed forms the driver acts on are those of the signed members.
  EXPECT_EQ(result.artifactURL, URL::parse(sampleManifest().artifactURL));
  EXPECT_EQ(result.minimumSystemVersion, (NumericSystemVersion{13, 0, 0}));
  // The envelope rebuilt from the result (as a staged receipt does) verifies again.
  EXPECT_EQ(verify(CanonicalSignedEnvelope::encode(result.envelope)), result);
}

TEST(UpdateManifestVerifier, ReadsEnvelopesLeniently) {
  const std::string payload = base64Of(goodPayload());
  const std::string signature = goodSignatureBase64();
  auto escapedSolidi = [](std::string text) {
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2))
      text.replace(at, 1, "\\/");
    return text;
  };
  ASSERT_TRUE(payload.find('/') != std::string::npos ||
              signature.find('/') != std::string::npos)
      << "the fixture's base64 needs a solidus to exercise escaping";
  const std::string layouts[] = {
      "{\n  \"payload\": \"" + payload + "\",\n  \"signature\": \"" + signature + "\"\n}\n",
      R"({"signature":")" + signature + R"(","payload":")" + payload + R"("})",
      R"({"payload":")" + payload + R"(","comment":[1,{"a":null}],"signature":")" + signature +
          R"("})",
      R"({"payload":")" + escapedSolidi(payload) + R"(","signature":")" +
          escapedSolidi(signature) + R"("})",
  };
  for (const auto& envelope : layouts) {
    SCOPED_TRACE(envelope);
    ValidatedUpdate result = verify(envelope);
    // The strings as decoded from JSON, not as written.
    EXPECT_EQ(result.envelope.payload, payload);
    EXPECT_EQ(result.envelope.signature, signature);
  }
}

TEST(UpdateManifestVerifier, SizeLimitIsExactlyOneMebibyte) {
  // JSON allows trailing whitespace, so padding keeps the envelope otherwise valid.
  auto padded = [](std::size_t size) {
    std::string envelope = goodEnvelope();
    envelope.resize(size, ' ');
    return envelope;
  };
  EXPECT_EQ(failure(padded(1'048'576)), std::nullopt);
  EXPECT_EQ(failure(padded(1'048'577)), Error::malformedEnvelope);
  // Checked before parsing: an oversized body is refused even with a broken key.
  Caller badKey;
  badKey.publicKeyBase64 = "not a key";
  EXPECT_EQ(failure(padded(1'048'577), badKey), Error::malformedEnvelope);
}

TEST(UpdateManifestVerifier, RefusesMalformedEnvelopes) {
  const std::string payload = base64Of(goodPayload());
  const std::string signatureBytes = signBytes(goodPayload());
  const std::string signature = base64Of(signatureBytes);
  struct Case {
    const char* why;
    std::string envelope;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "payload=x"},
      {"array", "[" + envelopeOf(payload, signature) + "]"},
      {"truncated", envelopeOf(payload, signature).substr(0, 40)},
      {"no signature", R"({"payload":")" + payload + R"("})"},
      {"no payload", R"({"signature":")" + signature + R"("})"},
      {"payload a number", R"({"payload":7,"signature":")" + signature + R"("})"},
      {"signature null", R"({"payload":")" + payload + R"(","signature":null})"},
      {"signature an array", R"({"payload":")" + payload + R"(","signature":[")" + signature +
                                 R"("]})"},
      {"payload not base64", envelopeOf("!!!!", signature)},
      {"payload with line break", envelopeOf(payload.substr(0, 8) + "\n" + payload.substr(8),
                                             signature)},
      {"payload with trailing line break", envelopeOf(payload + "\n", signature)},
      {"payload without padding", envelopeOf("YWJj" "YQ", signature)},
      {"signature without padding", envelopeOf(payload, signature.substr(0, 86))},
      {"signature with inner space", envelopeOf(payload, signature.substr(0, 4) + " " +
                                                             signature.substr(4))},
      {"signature of 63 bytes", envelopeOf(payload, base64Of(signatureBytes.substr(0, 63)))},
      {"signature of 65 bytes", envelopeOf(payload, base64Of(signatureBytes + "x"))},
      {"empty signature", envelopeOf(payload, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failure(c.envelope), Error::malformedEnvelope);
  }
}

TEST(UpdateManifestVerifier, RefusesMalformedPublicKeys) {
  const std::string key = testSigningKey().publicKey;
  const std::string keys[] = {
      "",
      "not base64",
      base64Of(key.substr(0, 31)),
      base64Of(key + "x"),
      base64Of(key) + "\n",
      " " + base64Of(key),
      base64Of(key).substr(0, 43),  // padding dropped
      base64Of(testSigningKey().seed + testSigningKey().publicKey),  // a 64-byte secret key
  };
  for (const auto& publicKey : keys) {
    SCOPED_TRACE(publicKey);
    Caller caller;
    caller.publicKeyBase64 = publicKey;
    EXPECT_EQ(failure(goodEnvelope(), caller), Error::malformedPublicKey);
  }
}

TEST(UpdateManifestVerifier, RefusesWhatTheKeyDidNotSign) {
  const std::string payload = goodPayload();
  std::string changedPayload = payload;
  changedPayload[changedPayload.find("317")] = '4';  // still canonical: build 417
  std::string signature = signBytes(payload);
  std::string changedSignature = signature;
  changedSignature[10] = static_cast<char>(changedSignature[10] ^ 0x01);

  Caller otherKey;
  otherKey.publicKeyBase64 = otherSigningKey().publicKeyBase64;
  EXPECT_EQ(failure(goodEnvelope(), otherKey), Error::invalidSignature);
  EXPECT_EQ(failure(envelopeOf(base64Of(changedPayload), base64Of(signature))),
            Error::invalidSignature);
  EXPECT_EQ(failure(envelopeOf(base64Of(payload), base64Of(changedSignature))),
            Error::invalidSignature);
  // The signature covers the payload bytes, not their base64 text.
  EXPECT_EQ(failure(envelopeOf(base64Of(payload), base64Of(signBytes(base64Of(payload))))),
            Error::invalidSignature);
  EXPECT_EQ(failure(envelopeOf(base64Of(payload), base64Of(std::string(64, '\0')))),
            Error::invalidSignature);
}

TEST(UpdateManifestVerifier, ChecksTheCanonicalFormOnlyAfterTheSignature) {
  std::string reordered = goodPayload();
  reordered.insert(reordered.size() - 1, ",\"zzz\":1");
  const std::string nonCanonical[] = {
      reordered,
      goodPayload() + "\n",
      "\xEF\xBB\xBF" + goodPayload(),
      "",
      "[]",
      std::string("\xFF\xFE\x00", 3),
  };
  for (const auto& payload : nonCanonical) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(failure(signedEnvelopeForPayload(payload)), Error::nonCanonicalPayload);
    // Without a valid signature the bytes are never looked at.
    EXPECT_EQ(failure(envelopeOf(base64Of(payload), goodSignatureBase64())),
              Error::invalidSignature);
  }
}

TEST(UpdateManifestVerifier, ReportsTheFirstFailingCheck) {
  const std::string brokenEnvelope = R"({"payload":"YWJj"})";
  const std::string signature65 =
      envelopeOf(base64Of(goodPayload()), base64Of(signBytes(goodPayload()) + "x"));
  const std::string wrongSignature = envelopeOf(base64Of(goodPayload() + " "),
                                                goodSignatureBase64());
  Caller badKey;
  badKey.publicKeyBase64 = base64Of(std::string(33, 'k'));

  EXPECT_EQ(failure(brokenEnvelope, badKey), Error::malformedEnvelope);
  EXPECT_EQ(failure(signature65, badKey), Error::malformedEnvelope);
  EXPECT_EQ(failure(wrongSignature, badKey), Error::malformedPublicKey);
  EXPECT_EQ(failure(wrongSignature), Error::invalidSignature);

  // Manifest checks, each pair showing which of two faults is reported.
  const EditCase cases[] = {
      {"schema 2 with empty identifier",
       [](UpdateManifest& m, Caller&) { m.schemaVersion = 2; m.appIdentifier = ""; },
       Error::unsupportedSchema},
      {"wrong identifier with bad version",
       [](UpdateManifest& m, Caller&) { m.appIdentifier = "com.other"; m.version = "1.2"; },
       Error::wrongApplication},
      {"bad manifest version with bad current build",
       [](UpdateManifest& m, Caller& c) { m.version = "x"; c.currentBuild = 0; },
       Error::invalidVersion},
      {"bad current version with bad manifest build",
       [](UpdateManifest& m, Caller& c) { c.currentVersion = "1.2"; m.build = 0; },
       Error::invalidVersion},
      {"bad build with bad system version",
       [](UpdateManifest& m, Caller&) { m.build = 0; m.minimumSystemVersion = "13"; },
       Error::invalidBuild},
      {"bad system version with http URL",
       [](UpdateManifest& m, Caller&) { m.minimumSystemVersion = "x"; m.artifactURL = "http://h/a.zip"; },
       Error::invalidMinimumSystemVersion},
      {"http URL without zip extension",
       [](UpdateManifest& m, Caller&) { m.artifactURL = "http://h/a.tar.gz"; },
       Error::insecureArtifactURL},
      {"fragment on a non-zip path",
       [](UpdateManifest& m, Caller&) { m.artifactURL = "https://h/a.tar#x"; },
       Error::insecureArtifactURL},
      {"no zip extension with bad hash",
       [](UpdateManifest& m, Caller&) { m.artifactURL = "https://h/a"; m.artifactSHA256 = "x"; },
       Error::unsupportedArtifact},
  };
  expectOutcomes(cases);
}

TEST(UpdateManifestVerifier, ValidatesEveryManifestMember) {
  const EditCase cases[] = {
      {"schema 0", [](UpdateManifest& m, Caller&) { m.schemaVersion = 0; }, Error::unsupportedSchema},
      {"schema -1", [](UpdateManifest& m, Caller&) { m.schemaVersion = -1; }, Error::unsupportedSchema},
      {"identifier in other case",
       [](UpdateManifest& m, Caller&) { m.appIdentifier = "com.Lumenweaver.desktop"; },
       Error::wrongApplication},
      {"identifier with trailing space",
       [](UpdateManifest& m, Caller&) { m.appIdentifier += " "; }, Error::wrongApplication},
      {"caller identifier empty",
       [](UpdateManifest&, Caller& c) { c.applicationIdentifier = ""; }, Error::wrongApplication},
      {"manifest version 1.2", [](UpdateManifest& m, Caller&) { m.version = "1.2"; }, Error::invalidVersion},
      {"current version 1.2", [](UpdateManifest&, Caller& c) { c.currentVersion = "1.2"; }, Error::invalidVersion},
      {"manifest build 0", [](UpdateManifest& m, Caller&) { m.build = 0; }, Error::invalidBuild},
      {"manifest build negative", [](UpdateManifest& m, Caller&) { m.build = -5; }, Error::invalidBuild},
      {"current build 0", [](UpdateManifest&, Caller& c) { c.currentBuild = 0; }, Error::invalidBuild},
      {"build 1", [](UpdateManifest& m, Caller&) { m.build = 1; }, std::nullopt},
      {"system 13", [](UpdateManifest& m, Caller&) { m.minimumSystemVersion = "13"; },
       Error::invalidMinimumSystemVersion},
      {"system empty", [](UpdateManifest& m, Caller&) { m.minimumSystemVersion = ""; },
       Error::invalidMinimumSystemVersion},
      {"system 13.0.1", [](UpdateManifest& m, Caller&) { m.minimumSystemVersion = "13.0.1"; }, std::nullopt},
  };
  expectOutcomes(cases);
}

TEST(UpdateManifestVerifier, RequiresAnHttpsZipURL) {
  struct Case {
    const char* url;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"https://updates.example.test/LumenweaverUpdate.zip", std::nullopt},
      {"HTTPS://UPDATES.EXAMPLE.TEST/LumenweaverUpdate.zip", std::nullopt},
      {"https://updates.example.test/LumenweaverUpdate.ZIP", std::nullopt},
      {"https://updates.example.test/LumenweaverUpdate.zip?token=a.tar", std::nullopt},
      {"https://updates.example.test:8443/v2.1/LumenweaverUpdate.zip", std::nullopt},
      {"http://updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"ftp://updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"httpsx://updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https://user@updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https://user:secret@updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https://:secret@updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https://@updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https://updates.example.test/LumenweaverUpdate.zip#top", Error::insecureArtifactURL},
      {"https://updates.example.test/LumenweaverUpdate.zip#", Error::insecureArtifactURL},
      {"https:///LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"https:LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"//updates.example.test/LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"LumenweaverUpdate.zip", Error::insecureArtifactURL},
      {"", Error::insecureArtifactURL},
      {"https://updates.example.test/Lumenweaver Update.zip", Error::insecureArtifactURL},
      {"https://updates.example.test/LumenweaverUpdate.tar.gz", Error::unsupportedArtifact},
      {"https://updates.example.test/LumenweaverUpdate", Error::unsupportedArtifact},
      {"https://updates.example.test/LumenweaverUpdate.zip/", Error::unsupportedArtifact},
      {"https://updates.example.test/download?file=LumenweaverUpdate.zip", Error::unsupportedArtifact},
      {"https://updates.example.test", Error::unsupportedArtifact},
      {"https://updates.example.test/LumenweaverUpdate.zipx", Error::unsupportedArtifact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UpdateManifest manifest = sampleManifest();
    manifest.artifactURL = c.url;
    EXPECT_EQ(failure(signedEnvelope(manifest)), c.expected);
  }
}

TEST(UpdateManifestVerifier, RequiresSixtyFourLowercaseHexDigits) {
  const std::string hash(test::sampleArtifactSHA256);
  struct Case {
    const char* why;
    std::string hash;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"lowercase", hash, std::nullopt},
      {"all digits", std::string(64, '0'), std::nullopt},
      {"capital A to F", "BA7816BF" + hash.substr(8), Error::invalidArtifactHash},
      {"63 digits", hash.substr(0, 63), Error::invalidArtifactHash},
      {"65 digits", hash + "0", Error::invalidArtifactHash},
      {"inner space", hash.substr(0, 31) + " " + hash.substr(32), Error::invalidArtifactHash},
      {"letter g", hash.substr(0, 63) + "g", Error::invalidArtifactHash},
      {"64 bytes with a non-ASCII letter", hash.substr(0, 62) + "\xC3\xA9", Error::invalidArtifactHash},
      {"empty", "", Error::invalidArtifactHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateManifest manifest = sampleManifest();
    manifest.artifactSHA256 = c.hash;
    EXPECT_EQ(failure(signedEnvelope(manifest)), c.expected);
  }
}

TEST(UpdateManifestVerifier, DecidesWhetherTheUpdateIsNewer) {
  struct Case {
    const char* current;
    std::int64_t currentBuild;
    const char* offered;
    std::int64_t offeredBuild;
    bool newer;
  };
  const Case cases[] = {
      {"1.4.0", 120, "1.5.0", 3, true},
      {"1.5.0", 120, "1.4.9", 500, false},
      {"2.0.0", 7, "2.0.0", 8, true},
      {"2.0.0", 7, "2.0.0", 7, false},
      {"2.0.0", 8, "2.0.0", 7, false},
      {"2.0.0-beta.2", 9, "2.0.0", 1, true},
      {"2.0.0", 1, "2.0.0-beta.2", 9, false},
      {"2.0.0-beta.2", 9, "2.0.0-beta.2", 10, true},
      {"2.0.0-beta.2", 9, "2.0.0-beta.11", 1, true},
      {"2.0.0+a", 7, "2.0.0+b", 8, true},
      {"2.0.0+b", 8, "2.0.0+a", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.offered);
    UpdateManifest manifest = sampleManifest();
    manifest.version = c.offered;
    manifest.build = c.offeredBuild;
    Caller caller;
    caller.currentVersion = c.current;
    caller.currentBuild = c.currentBuild;
    // Not newer is still a successful verification.
    EXPECT_EQ(verify(signedEnvelope(manifest), caller).isNewer, c.newer);
  }
}

TEST(UpdateManifestVerifier, HostileEnvelopesFailCleanly) {
  const std::string hostile[] = {
      std::string(1'048'576, '['),
      std::string(1'048'576, '{'),
      std::string(1'048'576, '\0'),
      "{\"payload\":\"" + std::string(1'048'500, 'A') + "\",\"signature\":\"\"}",
      R"({"payload":"\ud800","signature":"x"})",
      "{\"payload\":\"\xFF\",\"signature\":\"x\"}",
  };
  for (const auto& envelope : hostile) {
    SCOPED_TRACE(envelope.substr(0, 16));
    EXPECT_EQ(failure(envelope), Error::malformedEnvelope);
  }
}

}  // namespace
}  // namespace lw
