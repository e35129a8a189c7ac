// The key file gate: which files are trusted as the signing key, which contents are a
// key, and that the checks describe the very file that is read.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "signing/private_key_file.h"
#include "signing_fixture.h"
#include "support/fault_injecting_file_system.h"

namespace lw::test {
namespace {

using Error = OfflineManifestSigningError;

// The public key of a seed, computed by OpenSSL directly rather than by the program.
std::string publicKeyBase64OfSeed(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                          &length) != 1)
    throw std::runtime_error("OpenSSL refused the seed");
  return base64Of(raw);
}

using KeyFileTest = SigningFixture;

TEST_F(KeyFileTest, OnlyOwnerBitsMayBeSet) {
  const struct {
    unsigned mode;
    bool accepted;
  } cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0644, false}, {0640, false},
      {0604, false}, {0601, false}, {0610, false}, {0660, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    ASSERT_EQ(::chmod(keyPath.c_str(), c.mode), 0);
    if (c.accepted) {
      EXPECT_EQ(signRelease().publicKeyBase64, testSigningKey().publicKeyBase64);
    } else {
      EXPECT_EQ(signingError(), Error::unsafePrivateKeyFile);
    }
  }
}

TEST_F(KeyFileTest, FileOwnedBySomeoneElseIsRefusedWhateverItsMode) {
  system.userId = ::geteuid() + 1;
  for (unsigned mode : {0600u, 0400u}) {
    ASSERT_EQ(::chmod(keyPath.c_str(), mode), 0);
    EXPECT_EQ(signingError(), Error::unsafePrivateKeyFile);
  }
}

TEST_F(KeyFileTest, OnlyARegularFileItselfIsTrusted) {
  const std::string good = directory / "good.key";
  writeFile(good, testSigningKey().seed, 0600);
  ASSERT_EQ(::symlink(good.c_str(), (directory / "link.key").c_str()), 0);
  ASSERT_EQ(::mkdir((directory / "dir.key").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((directory / "fifo.key").c_str(), 0600), 0);

  // Opens are counted, to show that a non-regular item is refused before it is opened:
  // opening a device or a FIFO can have effects of its own.
  test::FaultInjectingFileSystem counting(fileSystem);
  test::TestPlatform countedParts{counting, system};
  Platform& counted = countedParts.platform;
  for (const std::string& path :
       {directory / "link.key", directory / "dir.key", directory / "fifo.key",
        std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(raisedCase<Error>([&] {
                OfflineManifestSigner::sign(counted, appIdentifier, sampleVersion,
                                            sampleBuild, "13.0",
                                            *URL::parse("https://h.example.test/u.zip"),
                                            archivePath, path);
              }),
              Error::unsafePrivateKeyFile);
  }
  EXPECT_EQ(counting.calls(test::FileOperation::openForReading), 0);
}

// A file system whose first look always sees a good key file, as if the item were
// swapped just after it: the checks made on the open descriptor must still refuse.
class SwappedAfterFirstLook final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  FileStatus itemStatus(const std::string&) override {
    return FileStatus{FileKind::regular, 0600, ::geteuid(), 32, {}};
  }
};

TEST_F(KeyFileTest, ChecksOnTheOpenFileCatchASwapAfterTheFirstLook) {
  const std::string good = directory / "good.key";
  writeFile(good, testSigningKey().seed, 0600);
  ASSERT_EQ(::symlink(good.c_str(), (directory / "link.key").c_str()), 0);
  ASSERT_EQ(::mkfifo((directory / "fifo.key").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((directory / "dir.key").c_str(), 0700), 0);
  writeFile(directory / "shared.key", testSigningKey().seed, 0644);

  SwappedAfterFirstLook swapped(fileSystem);
  test::TestPlatform lyingParts{swapped, system};
  Platform& lying = lyingParts.platform;
  for (const char* name : {"link.key", "fifo.key", "dir.key", "shared.key"}) {
    SCOPED_TRACE(name);
    // A FIFO without a writer must be refused, not waited on.
    EXPECT_EQ(raisedCase<Error>([&] {
                OfflineManifestSigner::sign(lying, appIdentifier, sampleVersion,
                                            sampleBuild, "13.0",
                                            *URL::parse("https://h.example.test/u.zip"),
                                            archivePath, directory / name);
              }),
              Error::unsafePrivateKeyFile);
  }
}

TEST_F(KeyFileTest, MissingKeyFileIsThePlatformError) {
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  try {
    signRelease();
    FAIL() << "signed without a key file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(KeyFileTest, KeyFileContents) {
  const std::string seed = testSigningKey().seed;
  const std::string text = testSigningKey().seedBase64;  // 44 characters
  const std::string printable = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes of text
  const std::string padding(PrivateKeyFile::maximumBytes - text.size() - 1, ' ');
  const std::string expected = testSigningKey().publicKeyBase64;

  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> publicKey;  // no value: malformedPrivateKey
  } cases[] = {
      {"raw seed", seed, expected},
      {"32 printable bytes are raw", printable, publicKeyBase64OfSeed(printable)},
      {"base64", text, expected},
      {"base64 and line feed", text + "\n", expected},
      {"base64 with CRLF and spaces around", " \t" + text + " \r\n", expected},
      {"base64 and no-break space", text + "\xC2\xA0", expected},
      {"base64 and line separator", "\xE2\x80\xA8" + text + "\n", expected},
      {"padded to the size cap", padding + text + "\n", expected},
      {"one byte past the size cap", padding + text + "\n ", std::nullopt},
      {"far past the size cap", std::string(100'000, 'A'), std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n\n ", std::nullopt},
      {"line break inside", text.substr(0, 20) + "\n" + text.substr(20), std::nullopt},
      {"space inside", text.substr(0, 20) + " " + text.substr(20), std::nullopt},
      {"base64 of 31 bytes", base64Of(seed.substr(0, 31)), std::nullopt},
      {"base64 of 33 bytes", base64Of(seed + "x"), std::nullopt},
      {"base64 without padding", text.substr(0, 43), std::nullopt},
      {"url-safe alphabet", base64Of(std::string(32, '\xFB')).replace(0, 1, "-"), std::nullopt},
      {"invalid UTF-8 after the text", text + "\n\xFF", std::nullopt},
      {"overlong UTF-8 space", text + "\xC0\xA0", std::nullopt},
      {"31 raw bytes", seed.substr(0, 31), std::nullopt},
      {"33 raw bytes", seed + "\n", std::nullopt},
      {"64-byte seed and public key", seed + testSigningKey().publicKey, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(keyPath, c.bytes, 0600);
    if (c.publicKey) {
      EXPECT_EQ(signRelease().publicKeyBase64, *c.publicKey);
    } else {
      EXPECT_EQ(signingError(), Error::malformedPrivateKey);
    }
  }
}

TEST(Ed25519SeedTest, MovingWipesTheSource) {
  Ed25519Seed first(testSigningKey().seed);
  Ed25519Seed second(std::move(first));
  EXPECT_EQ(second.view(), testSigningKey().seed);
  EXPECT_EQ(first.view(), std::string(32, '\0'));
}

}  // namespace
}  // namespace lw::test
