// sign and writeEnvelope: what is signed, what the self-check refuses, and where the
// envelope may and may not be written.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "security/update_manifest_verifier.h"
#include "signing_fixture.h"

namespace lw::test {
namespace {

using Error = OfflineManifestSigningError;

// Standard base64 decoding by OpenSSL, for reading the envelope independently.
std::string decodedBase64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("not base64");
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

using SignTest = SigningFixture;

TEST_F(SignTest, EnvelopeIsTheCanonicalManifestSignedWithTheFileKey) {
  const OfflineManifestSigningResult result = signRelease();

  EXPECT_EQ(result.artifactSHA256, sampleArtifactSHA256);
  EXPECT_EQ(result.publicKeyBase64, testSigningKey().publicKeyBase64);
  // Ed25519 is deterministic: the bytes must equal an envelope made independently.
  EXPECT_EQ(result.envelopeData, signedEnvelope(sampleManifest()));

  const auto envelope = nlohmann::json::parse(result.envelopeData);
  EXPECT_EQ(decodedBase64(envelope.at("payload").get<std::string>()),
            "{\"appIdentifier\":\"com.lumenweaver.desktop\","
            "\"artifactSHA256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\","
            "\"artifactURL\":\"https://updates.example.test/LumenweaverUpdate.zip\","
            "\"build\":317,\"minimumSystemVersion\":\"13.0\",\"schemaVersion\":1,"
            "\"version\":\"2.4.0\"}");

  // A client one build behind accepts it with the key the signer reported.
  const ValidatedUpdate update = UpdateManifestVerifier::verify(
      result.envelopeData, result.publicKeyBase64, sampleAppIdentifier, sampleVersion,
      sampleBuild - 1);
  EXPECT_EQ(update.manifest, sampleManifest());
  EXPECT_TRUE(update.isNewer);

  EXPECT_EQ(entriesOf(directory.path()),
            (std::vector<std::string>{"LumenweaverUpdate.zip", "signing.key"}));
}

TEST_F(SignTest, ArtifactURLIsSignedExactlyAsGiven) {
  const std::string url = "HTTPS://Updates.Example.test/a/../Lumenweaver%20Update.ZIP?x=1";
  const auto result = signRelease(url);
  const auto envelope = nlohmann::json::parse(result.envelopeData);
  const auto payload = nlohmann::json::parse(decodedBase64(envelope.at("payload")));
  EXPECT_EQ(payload.at("artifactURL"), url);
}

TEST_F(SignTest, SelfCheckRefusalsPassThroughAndNothingIsWritten) {
  const struct {
    std::string url;
    std::string version;
    UpdateSecurityError error;
  } cases[] = {
      {"http://updates.example.test/LumenweaverUpdate.zip", "2.4.0",
       UpdateSecurityError::insecureArtifactURL},
      {"https://user@updates.example.test/LumenweaverUpdate.zip", "2.4.0",
       UpdateSecurityError::insecureArtifactURL},
      {"https://updates.example.test/LumenweaverUpdate.tar.gz", "2.4.0",
       UpdateSecurityError::unsupportedArtifact},
      {"https://updates.example.test/LumenweaverUpdate.zip", "2.4", UpdateSecurityError::invalidVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.version);
    EXPECT_EQ(raisedCase<UpdateSecurityError>([&] { signRelease(c.url, c.version); }), c.error);
  }
  EXPECT_EQ(entriesOf(directory.path()),
            (std::vector<std::string>{"LumenweaverUpdate.zip", "signing.key"}));
}

TEST_F(SignTest, MissingArchiveIsThePlatformError) {
  ASSERT_EQ(::unlink(archivePath.c_str()), 0);
  try {
    signRelease();
    FAIL() << "signed without an archive";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(SignTest, RelativeFilePathsAreRefused) {
  const URL url = *URL::parse("https://updates.example.test/LumenweaverUpdate.zip");
  EXPECT_EQ(raisedCase<Error>([&] {
              OfflineManifestSigner::sign(platform, sampleAppIdentifier, sampleVersion,
                                          sampleBuild, "13.0", url, archivePath, "signing.key");
            }),
            Error::unsafePrivateKeyFile);
  EXPECT_EQ(raisedCase<Error>([&] {
              OfflineManifestSigner::sign(platform, sampleAppIdentifier, sampleVersion,
                                          sampleBuild, "13.0", url, "Update.zip", keyPath);
            }),
            Error::unsafePrivateKeyFile);
}

using WriteEnvelopeTest = SigningFixture;

TEST_F(WriteEnvelopeTest, WritesExactlyTheBytesWithOwnerOnlyMode) {
  const std::string output = directory / "manifest.json";
  const std::string envelope = signRelease().envelopeData;
  OfflineManifestSigner::writeEnvelope(platform, envelope, output, {keyPath, archivePath});
  EXPECT_EQ(readFile(output), envelope);
  EXPECT_EQ(permissionsOf(output), 0600u);
}

TEST_F(WriteEnvelopeTest, ReplacesAnExistingOutputFile) {
  const std::string output = directory / "manifest.json";
  writeFile(output, std::string(10'000, 'x'), 0644);
  OfflineManifestSigner::writeEnvelope(platform, "{\"new\":1}", output, {keyPath, archivePath});
  EXPECT_EQ(readFile(output), "{\"new\":1}");
  EXPECT_EQ(permissionsOf(output), 0600u);
  EXPECT_EQ(entriesOf(directory.path()),
            (std::vector<std::string>{"LumenweaverUpdate.zip", "manifest.json", "signing.key"}));
}

TEST_F(WriteEnvelopeTest, OutputNamingAProtectedFileIsRefusedAndNothingChanges) {
  ASSERT_EQ(::mkdir((directory / "sub").c_str(), 0700), 0);
  const std::string d = directory.path();
  for (const std::string& output :
       {keyPath, archivePath, d + "/./signing.key", d + "/sub/../signing.key",
        d + "//LumenweaverUpdate.zip", d + "/sub/./../LumenweaverUpdate.zip/",
        d + "/missing/../signing.key", std::string("relative/manifest.json")}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(raisedCase<Error>([&] {
                OfflineManifestSigner::writeEnvelope(platform, "{}", output,
                                                     {keyPath, archivePath});
              }),
              Error::unsafeOutputPath);
  }
  EXPECT_EQ(readFile(keyPath), testSigningKey().seed);
  EXPECT_EQ(readFile(archivePath), "abc");
  EXPECT_EQ(entriesOf(d), (std::vector<std::string>{"LumenweaverUpdate.zip", "signing.key", "sub"}));
  EXPECT_TRUE(entriesOf(d + "/sub").empty());
}

TEST_F(WriteEnvelopeTest, WritesWhereTheLexicalCheckLooked) {
  // out/back -> keys/inner, so the kernel would take "out/back/../signing.key" to
  // keys/signing.key, the key. Lexically it is out/signing.key, which is checked and
  // written; the key is never reached through the link.
  const std::string d = directory.path();
  for (const char* sub : {"/keys", "/keys/inner", "/out"})
    ASSERT_EQ(::mkdir((d + sub).c_str(), 0700), 0);
  const std::string key = d + "/keys/signing.key";
  writeFile(key, testSigningKey().seed, 0600);
  ASSERT_EQ(::symlink((d + "/keys/inner").c_str(), (d + "/out/back").c_str()), 0);

  OfflineManifestSigner::writeEnvelope(platform, "{}", d + "/out/back/../signing.key",
                                       {key, archivePath});
  EXPECT_EQ(readFile(key), testSigningKey().seed);
  EXPECT_EQ(readFile(d + "/out/signing.key"), "{}");
}

}  // namespace
}  // namespace lw::test
