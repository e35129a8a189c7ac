// lumenweaver-codesign of a private installation: what it signs and notarizes the
// stand-ins accept, it refuses unsafe key files and unsealable bundles without
// touching the bundle, and verify reports what the services found.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "support/bundle_fixture.h"
#include "support/code_signing_fixture.h"
#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

test::CodeSigningFixture& signing() {
  static test::CodeSigningFixture fixture;
  return fixture;
}

// An installation trusting the fixture's roots, a release bundle and the key files.
struct ToolFixture {
  test::PrivateInstallation installation;
  test::TempDirectory directory;
  std::string bundle = test::writeBundle(directory.path(), test::BundleContents{});
  std::string key = directory / "leaf.key";
  std::string chain = directory / "chain.pem";
  std::string notaryKey = directory / "notary.key";
  std::string notaryChain = directory / "notary.pem";

  ToolFixture() {
    installation.trustCodeSigningRoot(signing().rootPem());
    installation.trustNotaryRoot(signing().notaryRootPem());
    test::writeFile(key, signing().identity().keyPem(), 0600);
    test::writeFile(chain, signing().identity().chainPem, 0644);
    test::writeFile(notaryKey, signing().notary().keyPem(), 0600);
    test::writeFile(notaryChain, signing().notary().chainPem, 0644);
  }
  test::ProgramRun codesign(std::vector<std::string> arguments) const {
    return test::runProgram(installation.binary("lumenweaver-codesign"), arguments);
  }
  test::ProgramRun sign(const std::string& keyFile) const {
    return codesign({"sign", "--identity", keyFile, "--certificates", chain, bundle});
  }
  int assess() const {
    return test::runProgram(installation.tool("spctl"),
                            {"--assess", "--type", "execute", "--verbose=2", bundle})
        .exitStatus;
  }
};

TEST(CodesignTool, SignAndNotarizeMakeABundleGatekeeperAccepts) {
  ToolFixture f;
  const test::ProgramRun signed_ = f.sign(f.key);
  ASSERT_EQ(signed_.exitStatus, 0) << signed_.standardError;
  EXPECT_EQ(f.assess(), 3);  // not notarized yet
  const test::ProgramRun notarized = f.codesign(
      {"notarize", "--identity", f.notaryKey, "--certificates", f.notaryChain, f.bundle});
  ASSERT_EQ(notarized.exitStatus, 0) << notarized.standardError;
  EXPECT_EQ(f.assess(), 0);

  // The identifier defaults to the bundle's CFBundleIdentifier.
  const std::string resources =
      test::readFile(f.bundle + "/Contents/_CodeSignature/CodeResources");
  EXPECT_NE(resources.find("\"identifier\":\"com.lumenweaver.desktop\""), std::string::npos);
  EXPECT_EQ(test::permissionsOf(f.bundle + "/Contents/_CodeSignature/CodeSignature"), 0644u);

  const test::ProgramRun verified = f.codesign(
      {"verify", "--requirement",
       "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
       "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
       "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
       "\"TEAMID1234\"",
       f.bundle});
  EXPECT_EQ(verified.exitStatus, 0) << verified.standardOutput;
  EXPECT_TRUE(verified.standardOutput.ends_with("signing team: ok (TEAMID1234; not compared: give --team)\n"
                                                "chain to the code-signing roots: ok\n"
                                                "Developer ID markers and identifier: ok\n"
                                                "architectures: ok (x86_64 arm64)\n"
                                                "Gatekeeper and notarization: ok (accepted, notarized)\n"
                                                "requirement: ok (satisfied)\n" +
                                                f.bundle + ": valid\n"))
      << verified.standardOutput;
}

TEST(CodesignTool, TheIdentifierCanBeGivenAndVerifyFollowsChanges) {
  ToolFixture f;
  ASSERT_EQ(f.codesign({"sign", "--identifier", "org.example.other", "--identity", f.key,
                        "--certificates", f.chain, f.bundle})
                .exitStatus,
            0);
  auto notarize = [&] {
    return f.codesign({"notarize", "--identity", f.notaryKey, "--certificates", f.notaryChain, f.bundle})
        .exitStatus;
  };
  ASSERT_EQ(notarize(), 0);
  // The installer's requirement names the bundle identifier, so the seal's must be it.
  test::ProgramRun run = f.codesign({"verify", f.bundle});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardOutput.find("Developer ID markers and identifier: FAILED: the seal's signing "
                                    "identifier is \"org.example.other\""),
            std::string::npos)
      << run.standardOutput;

  ASSERT_EQ(f.sign(f.key).exitStatus, 0);
  ASSERT_EQ(notarize(), 0);
  test::writeFile(f.bundle + "/Contents/Resources/new", "x", 0644);
  run = f.codesign({"verify", f.bundle});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardOutput.find("\nseal: FAILED: its files differ from the seal"), std::string::npos)
      << run.standardOutput;

  // Signing again seals the new file; the ticket must follow.
  ASSERT_EQ(f.sign(f.key).exitStatus, 0);
  EXPECT_EQ(f.codesign({"verify", f.bundle}).exitStatus, 1);
  ASSERT_EQ(notarize(), 0);
  EXPECT_EQ(f.codesign({"verify", f.bundle}).exitStatus, 0);
}

TEST(CodesignTool, RefusesUnsafeOrWrongKeysAndLeavesTheBundleUnsigned) {
  ToolFixture f;
  const std::string sealDirectory = f.bundle + "/Contents/_CodeSignature";
  const std::string pem = signing().identity().keyPem();
  struct Case {
    const char* name;
    std::function<std::string()> makeKey;  // returns the key path to use
  } cases[] = {
      {"group-readable", [&] { test::writeFile(f.directory / "k", pem, 0640); return f.directory / "k"; }},
      {"other-readable", [&] { test::writeFile(f.directory / "k", pem, 0604); return f.directory / "k"; }},
      {"a link to a good key",
       [&] {
         std::filesystem::create_symlink(f.key, f.directory / "link");
         return f.directory / "link";
       }},
      {"owned by someone else",
       [&] {
         test::writeFile(f.directory / "k", pem, 0600);
         if (::geteuid() == 0) EXPECT_EQ(::chown((f.directory / "k").c_str(), 65534, 65534), 0);
         else ::chmod((f.directory / "k").c_str(), 0640);  // without root: another refusal
         return f.directory / "k";
       }},
      {"a directory", [&] { std::filesystem::create_directory(f.directory / "d"); return f.directory / "d"; }},
      {"a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((f.directory / "fifo").c_str(), 0600), 0);
         return f.directory / "fifo";
       }},
      {"missing", [&] { return f.directory / "missing"; }},
      {"not PEM", [&] { test::writeFile(f.directory / "k", "key", 0600); return f.directory / "k"; }},
      {"another key",
       [&] {
         test::writeFile(f.directory / "k", signing().notary().keyPem(), 0600);
         return f.directory / "k";
       }},
      {"an encrypted key (no passphrase is asked for)",
       [&] {
         BIO* bio = BIO_new(BIO_s_mem());
         PEM_write_bio_PKCS8PrivateKey(bio, signing().identity().signer.key(), EVP_aes_256_cbc(),
                                       nullptr, 0, nullptr, const_cast<char*>("secret"));
         char* data = nullptr;
         const long length = BIO_get_mem_data(bio, &data);
         test::writeFile(f.directory / "k", std::string(data, static_cast<std::size_t>(length)), 0600);
         BIO_free(bio);
         return f.directory / "k";
       }},
      {"two keys in one file",
       [&] { test::writeFile(f.directory / "k", pem + pem, 0600); return f.directory / "k"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(f.directory / "k");
    const std::string keyPath = c.makeKey();
    const test::ProgramRun run = f.sign(keyPath);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.standardError, "");
    EXPECT_FALSE(test::exists(sealDirectory));
  }
}

TEST(CodesignTool, RefusesToSealLinksAndSpecialFiles) {
  ToolFixture f;
  std::filesystem::create_symlink("Icon.icns", f.bundle + "/Contents/Resources/alias");
  test::ProgramRun run = f.sign(f.key);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("symbolic link"), std::string::npos) << run.standardError;
  std::filesystem::remove(f.bundle + "/Contents/Resources/alias");
  ASSERT_EQ(::mkfifo((f.bundle + "/Contents/fifo").c_str(), 0644), 0);
  run = f.sign(f.key);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("FIFO"), std::string::npos) << run.standardError;
  EXPECT_FALSE(test::exists(f.bundle + "/Contents/_CodeSignature"));
}

TEST(CodesignTool, FailuresNameTheBundle) {
  ToolFixture f;
  const std::string missing = f.directory / "Missing.app";
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {"sign", "--identity", f.key, "--certificates", f.chain, missing},
           {"notarize", "--identity", f.notaryKey, "--certificates", f.notaryChain, missing}}) {
    const test::ProgramRun run = f.codesign(line);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.standardError.starts_with("lumenweaver-codesign: " + missing + ": "))
        << run.standardError;
  }
}

TEST(CodesignTool, WrongCommandLinesAreUsageErrors) {
  ToolFixture f;
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"seal", f.bundle},
      {"sign", f.bundle},
      {"sign", "--identity", f.key, f.bundle},
      {"sign", "--identity", f.key, "--certificates", f.chain},
      {"sign", "--identity", f.key, "--identity", f.key, "--certificates", f.chain, f.bundle},
      {"sign", "--identity", f.key, "--certificates", f.chain, "--force", "x", f.bundle},
      {"notarize", "--identity", f.key, "--certificates", f.chain, "--identifier", "x", f.bundle},
      {"verify"},
      {"verify", f.bundle, f.bundle},
  };
  for (const auto& line : lines) {
    const test::ProgramRun run = f.codesign(line);
    EXPECT_EQ(run.exitStatus, 2) << testing::PrintToString(line);
    EXPECT_EQ(run.standardOutput, "");
  }
  EXPECT_FALSE(test::exists(f.bundle + "/Contents/_CodeSignature"));
}

}  // namespace
}  // namespace lw
