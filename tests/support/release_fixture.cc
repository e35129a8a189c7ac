#include "support/release_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw::test {

namespace fs = std::filesystem;

std::string runOrFail(const std::string& program, const std::vector<std::string>& arguments) {
  const ProgramRun run = runProgram(program, arguments);
  if (run.exitStatus != 0) {
    std::string line = program;
    for (const auto& argument : arguments) line += " " + argument;
    ADD_FAILURE() << line << "\nexit " << run.exitStatus << "\n"
                  << run.standardOutput << run.standardError;
    throw std::runtime_error("fixture tool failed: " + program);
  }
  return run.standardOutput;
}

namespace {

const char* const openssl = "/usr/bin/openssl";

// Extension sections for every kind of certificate the tests mint.
constexpr const char* certificateConfiguration = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[developer_id_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = DER:0500
[developer_id_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = DER:0500
[notary_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
)";

struct Minted {
  std::string key;
  std::string certificate;
};

class Minter {
 public:
  explicit Minter(std::string directory) : directory_(std::move(directory)) {
    fs::create_directories(directory_);
    writeFile(configuration(), certificateConfiguration, 0600);
  }

  Minted root(const std::string& name, const std::string& subject) {
    Minted made{path(name + ".key"), path(name + ".pem")};
    runOrFail(openssl, {"req", "-config", configuration(), "-x509", "-new", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key,
                        "-out", made.certificate, "-subj", subject, "-days", "3", "-extensions",
                        "root"});
    ::chmod(made.key.c_str(), 0600);
    return made;
  }

  Minted issued(const std::string& name, const std::string& subject, const Minted& issuer,
                const std::string& section) {
    Minted made{path(name + ".key"), path(name + ".pem")};
    const std::string request = path(name + ".csr");
    runOrFail(openssl, {"req", "-config", configuration(), "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key, "-out",
                        request, "-subj", subject});
    runOrFail(openssl, {"x509", "-req", "-in", request, "-CA", issuer.certificate, "-CAkey",
                        issuer.key, "-set_serial", std::to_string(++serial_), "-days", "3",
                        "-extfile", configuration(), "-extensions", section, "-out",
                        made.certificate});
    ::chmod(made.key.c_str(), 0600);
    return made;
  }

  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string configuration() const { return directory_ + "/certificates.cnf"; }
  std::string directory_;
  int serial_ = 1000;
};

}  // namespace

TestSigningAuthority::TestSigningAuthority(std::string directory)
    : directory_(std::move(directory)) {
  Minter minter(directory_);
  const Minted root = minter.root("code-signing-root", "/CN=Test Code Signing Root/O=Test");
  const Minted intermediate = minter.issued(
      "developer-id-ca", "/CN=Test Developer ID Certification Authority/O=Test", root,
      "developer_id_ca");
  const Minted notaryRoot = minter.root("notary-root", "/CN=Test Notary Root/O=Test");
  const Minted notaryLeaf =
      minter.issued("notary", "/CN=Test Notary Service/O=Test", notaryRoot, "notary_leaf");
  codeSigningRoot_ = root.certificate;
  codeSigningIntermediate_ = intermediate.certificate;
  notaryRoot_ = notaryRoot.certificate;
  notary_ = {notaryLeaf.key, notaryLeaf.certificate};
}

SigningIdentity TestSigningAuthority::developerID(const std::string& team) {
  Minter minter(directory_);
  const std::string name = "developer-id-" + team;
  SigningIdentity identity{minter.path(name + ".key"), minter.path(name + "-chain.pem")};
  if (exists(identity.chainFile)) return identity;
  const Minted intermediate{minter.path("developer-id-ca.key"), codeSigningIntermediate_};
  const Minted leaf = minter.issued(
      name, "/CN=Developer ID Application: Test (" + team + ")/OU=" + team + "/O=Test",
      intermediate, "developer_id_leaf");
  writeFile(identity.chainFile, readFile(leaf.certificate) + readFile(intermediate.certificate));
  return identity;
}

PrivateInstallation::PrivateInstallation(std::string prefix,
                                         const TestSigningAuthority& authority)
    : prefix_(std::move(prefix)) {
  const std::string build = LW_BINARY_DIR;
  fs::create_directories(prefix_ + "/bin");
  for (const char* tool : {"LumenweaverUpdater", "lumenweaver-codesign"})
    fs::copy_file(build + "/bin/" + tool, prefix_ + "/bin/" + tool);
  fs::create_directories(prefix_ + "/libexec");
  fs::copy(build + "/libexec/lumenweaver", prefix_ + "/libexec/lumenweaver",
           fs::copy_options::recursive);
  const std::string share = prefix_ + "/share/lumenweaver";
  fs::create_directories(share + "/code-signing-anchors");
  fs::create_directories(share + "/notary-anchors");
  fs::copy_file(authority.codeSigningRoot(), share + "/code-signing-anchors/root.pem");
  fs::copy_file(authority.notaryRoot(), share + "/notary-anchors/root.pem");
}

namespace {

void putBigEndian(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}
void putLittleEndian(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// A universal Mach-O file: the fat header, then one 64-bit executable header per slice
// (x86_64 at 16 KiB, arm64 at 32 KiB). Only headers: it never needs to run.
std::string universalExecutable() {
  constexpr std::uint32_t sliceSize = 32;
  const std::uint32_t cpuTypes[] = {0x01000007, 0x0100000c};
  const std::uint32_t cpuSubtypes[] = {3, 0};
  const std::uint32_t offsets[] = {0x4000, 0x8000};
  std::string bytes(0x8000 + sliceSize, '\0');
  putBigEndian(bytes, 0, 0xcafebabe);
  putBigEndian(bytes, 4, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t entry = 8 + 20 * i;
    putBigEndian(bytes, entry, cpuTypes[i]);
    putBigEndian(bytes, entry + 4, cpuSubtypes[i]);
    putBigEndian(bytes, entry + 8, offsets[i]);
    putBigEndian(bytes, entry + 12, sliceSize);
    putBigEndian(bytes, entry + 16, 14);
    const std::size_t header = offsets[i];
    putLittleEndian(bytes, header, 0xfeedfacf);
    putLittleEndian(bytes, header + 4, cpuTypes[i]);
    putLittleEndian(bytes, header + 8, cpuSubtypes[i]);
    putLittleEndian(bytes, header + 12, 2);  // MH_EXECUTE
  }
  return bytes;
}

std::string infoPlist(const BundleContents& contents) {
  auto entry = [](const char* key, const std::string& value) {
    return std::string("<key>") + key + "</key><string>" + value + "</string>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n" +
         entry("CFBundleExecutable", "Lumenweaver") +
         entry("CFBundleIdentifier", contents.identifier) +
         entry("CFBundlePackageType", "APPL") +
         entry("CFBundleShortVersionString", contents.version) +
         entry("CFBundleVersion", contents.build) + "</dict></plist>\n";
}

}  // namespace

void writeBundle(const std::string& bundle, const BundleContents& contents) {
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources");
  writeFile(bundle + "/Contents/Info.plist", infoPlist(contents), 0644);
  writeFile(bundle + "/Contents/MacOS/Lumenweaver", universalExecutable(), 0755);
  writeFile(bundle + "/Contents/Resources/en.lproj", "release " + contents.version, 0644);
  for (const auto& [path, bytes] : contents.files) {
    fs::create_directories(fs::path(bundle + "/" + path).parent_path());
    writeFile(bundle + "/" + path, bytes, 0644);
  }
}

void signBundle(const PrivateInstallation& installation, const SigningIdentity& identity,
                const std::string& bundle) {
  runOrFail(installation.codesign(), {"sign", "--identity", identity.keyFile, "--certificates",
                                      identity.chainFile, bundle});
}

void notarizeBundle(const PrivateInstallation& installation, const SigningIdentity& notary,
                    const std::string& bundle) {
  runOrFail(installation.codesign(), {"notarize", "--identity", notary.keyFile,
                                      "--certificates", notary.chainFile, bundle});
}

void zipItem(const std::string& parent, const std::string& name, const std::string& archive) {
  // zip names entries as given on its command line, relative to its working directory;
  // runProgram has none to set, so go through a shell with cd.
  runOrFail("/bin/sh", {"-c", "cd \"$1\" && exec /usr/bin/zip -q -r -y -X \"$2\" \"$3\"", "sh",
                        parent, archive, name});
}

}  // namespace lw::test
