// sign and writeEnvelope: what is signed, what the self-check refuses, and where the
// envelope may and may not be written.

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "security/release_limits.h"
#include "security/update_manifest_verifier.h"
#include "signing/unsignable_release_error.h"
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
      result.envelopeData, InstalledRelease{result.publicKeyBase64, test::appIdentifier,
                                            std::string(sampleVersion), sampleBuild - 1});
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

std::optional<UnsignableReleaseError::Reason> unsignableReason(const std::function<void()>& action) {
  try {
    action();
  } catch (const UnsignableReleaseError& error) {
    return error.reason();
  }
  return std::nullopt;
}

// Every client refuses an archive past the download limit and needs a staged directory
// named "<version>-<build>-<UUID>" of at most 255 bytes: such releases are not signed.
TEST_F(SignTest, ReleaseThatNoClientCouldTakeIsNotSigned) {
  using Reason = UnsignableReleaseError::Reason;
  const std::string longestVersion = "2.4.0-" + std::string(208, 'a');  // 214 + 41 = 255
  const std::int64_t limit = ArtifactDownloadSizePolicy::maximumBytes;
  const struct {
    const char* name;
    std::string version;
    std::int64_t archiveSize;
    std::optional<Reason> refusal;
  } cases[] = {
      {"name of 255 bytes", longestVersion, 3, std::nullopt},
      {"name of 256 bytes", longestVersion + "a", 3, Reason::stagedNameTooLong},
      {"archive at the limit", "2.4.0", limit, std::nullopt},
      {"archive one byte past it", "2.4.0", limit + 1, Reason::archiveTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sparse, so a large archive costs no disk.
    ASSERT_EQ(::truncate(archivePath.c_str(), c.archiveSize), 0);
    EXPECT_EQ(unsignableReason([&] {
                signRelease("https://updates.example.test/LumenweaverUpdate.zip", c.version);
              }),
              c.refusal);
    EXPECT_EQ(entriesOf(directory.path()),
              (std::vector<std::string>{"LumenweaverUpdate.zip", "signing.key"}));
  }
}

TEST_F(SignTest, ArchiveThatGrowsWhileItIsHashedIsNotSigned) {
  // Large enough that hashing outlasts the writer's reaction to the first read by far.
  ASSERT_EQ(::truncate(archivePath.c_str(), 256 << 20), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, archivePath.c_str(), IN_ACCESS), 0);
  std::thread writer([&] {
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(watch, event, sizeof event) > 0) {
      const int file = ::open(archivePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_EQ(::write(file, "more", 4), 4);
      ::close(file);
    }
  });
  const auto reason = unsignableReason([&] { signRelease(); });
  writer.join();
  ::close(watch);
  EXPECT_EQ(reason, UnsignableReleaseError::Reason::archiveChangedWhileHashed);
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
              OfflineManifestSigner::sign(platform, appIdentifier, sampleVersion,
                                          sampleBuild, "13.0", url, archivePath, "signing.key");
            }),
            Error::unsafePrivateKeyFile);
  EXPECT_EQ(raisedCase<Error>([&] {
              OfflineManifestSigner::sign(platform, appIdentifier, sampleVersion,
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

// Each row in a scene of its own: keys/ holds the key; the archive is named through the
// link out/LumenweaverUpdate.zip -> store/archive.zip; out/keylink -> keys; a final link
// and a hard link to the key in out/. What matters is the entry the atomic write would
// replace, never what the path reaches now.
TEST_F(WriteEnvelopeTest, OutputIsJudgedByTheEntryTheWriteWouldReplace) {
  struct Row {
    const char* name;
    const char* output;
    bool written;
  };
  const Row rows[] = {
      {"plain path of the key", "/keys/signing.key", false},
      {"linked directory to the key's entry", "/out/keylink/signing.key", false},
      {"final link to the key", "/out/key-alias.json", true},
      {"hard link of the key", "/out/hard.json", true},
      {"the file the archive's link leads to", "/store/archive.zip", false},
  };
  int scene = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string d = directory / std::to_string(++scene);
    for (const char* sub : {"", "/keys", "/store", "/out"})
      ASSERT_EQ(::mkdir((d + sub).c_str(), 0700), 0);
    const std::string key = d + "/keys/signing.key";
    const std::string archive = d + "/out/LumenweaverUpdate.zip";
    writeFile(key, testSigningKey().seed, 0600);
    writeFile(d + "/store/archive.zip", "abc", 0644);
    ASSERT_EQ(::symlink((d + "/store/archive.zip").c_str(), archive.c_str()), 0);
    ASSERT_EQ(::symlink((d + "/keys").c_str(), (d + "/out/keylink").c_str()), 0);
    ASSERT_EQ(::symlink(key.c_str(), (d + "/out/key-alias.json").c_str()), 0);
    ASSERT_EQ(::link(key.c_str(), (d + "/out/hard.json").c_str()), 0);

    const std::string output = d + row.output;
    const std::optional<Error> error = raisedCase<Error>(
        [&] { OfflineManifestSigner::writeEnvelope(platform, "{}", output, {key, archive}); });
    if (row.written) {
      EXPECT_EQ(error, std::nullopt);
      // The entry itself now holds the envelope: the link or hard link was replaced.
      EXPECT_EQ(fileSystem.itemStatus(output).kind, FileKind::regular);
      EXPECT_NE(fileSystem.itemStatus(output).identity, fileSystem.itemStatus(key).identity);
      EXPECT_EQ(readFile(output), "{}");
      EXPECT_EQ(permissionsOf(output), 0600u);
    } else {
      EXPECT_EQ(error, Error::unsafeOutputPath);
    }
    EXPECT_EQ(readFile(key), testSigningKey().seed);
    EXPECT_EQ(permissionsOf(key), 0600u);
    EXPECT_EQ(readFile(d + "/store/archive.zip"), "abc");
    EXPECT_EQ(entriesOf(d + "/keys"), std::vector<std::string>{"signing.key"});
    EXPECT_EQ(entriesOf(d + "/store"), std::vector<std::string>{"archive.zip"});
  }
}

TEST_F(WriteEnvelopeTest, WritesTheStandardFormWhereverALinkBeforeDotDotLeads) {
  // out/sublink -> keys/inner: the kernel would take "out/sublink/../signing.key" to the
  // key itself, and "out/sublink/../m.json" to keys/m.json. The path is used in its
  // standard form, the form the checks compared: out/signing.key and out/m.json.
  const std::string d = directory.path();
  for (const char* sub : {"/out", "/keys", "/keys/inner"})
    ASSERT_EQ(::mkdir((d + sub).c_str(), 0700), 0);
  const std::string key = d + "/keys/signing.key";
  writeFile(key, testSigningKey().seed, 0600);
  writeFile(d + "/keys/m.json", "stale", 0600);
  ASSERT_EQ(::symlink((d + "/keys/inner").c_str(), (d + "/out/sublink").c_str()), 0);

  for (const char* name : {"signing.key", "m.json"}) {
    SCOPED_TRACE(name);
    OfflineManifestSigner::writeEnvelope(platform, "{}", d + "/out/sublink/../" + name,
                                         {key, archivePath});
    EXPECT_EQ(readFile(d + "/out/" + name), "{}");
  }
  EXPECT_EQ(readFile(key), testSigningKey().seed);
  EXPECT_EQ(readFile(d + "/keys/m.json"), "stale");
  EXPECT_EQ(entriesOf(d + "/keys"), (std::vector<std::string>{"inner", "m.json", "signing.key"}));
}

TEST_F(WriteEnvelopeTest, OutputEndingInASlashIsRefusedAndNothingWritten) {
  const std::string d = directory.path();
  for (const std::string& output : {d + "/new.json/", d + "/new.json//"}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(test::systemErrorOf([&] {
                OfflineManifestSigner::writeEnvelope(platform, "{}", output,
                                                     {keyPath, archivePath});
              }),
              EISDIR);
  }
  EXPECT_EQ(entriesOf(d), (std::vector<std::string>{"LumenweaverUpdate.zip", "signing.key"}));
}

}  // namespace
}  // namespace lw::test
