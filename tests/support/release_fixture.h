#pragma once
// Releases made at test time for the installer's end-to-end tests: throwaway
// code-signing and notary roots, a private installation of the program that trusts
// them, universal application bundles, and the tools that sign, notarize and zip them.
// Everything is made with the standard tools (openssl, zip) and our own
// lumenweaver-codesign, never with the code under test.

#include <cstdint>
#include <string>
#include <vector>

namespace lw::test {

// A signer: its PEM key and its chain (leaf first, then the intermediates).
struct SigningIdentity {
  std::string keyFile;
  std::string chainFile;
};

// Roots, intermediates and leaves minted with the openssl command-line tool in
// directory. The Developer ID intermediate carries 1.2.840.113635.100.6.2.6, every
// Developer ID leaf 1.2.840.113635.100.6.1.13 and its team as the subject's OU.
class TestSigningAuthority {
 public:
  explicit TestSigningAuthority(std::string directory);
  const std::string& codeSigningRoot() const { return codeSigningRoot_; }  // PEM
  const std::string& notaryRoot() const { return notaryRoot_; }            // PEM
  // A Developer ID Application identity of team (made once per team).
  SigningIdentity developerID(const std::string& team);
  SigningIdentity notary() const { return notary_; }

 private:
  std::string directory_;
  std::string codeSigningRoot_;
  std::string codeSigningIntermediate_;
  std::string notaryRoot_;
  SigningIdentity notary_;
};

// A copy of the built program, lumenweaver-codesign and the stand-in tools under
// prefix, trusting exactly the authority's two roots.
class PrivateInstallation {
 public:
  PrivateInstallation(std::string prefix, const TestSigningAuthority& authority);
  std::string program() const { return prefix_ + "/bin/LumenweaverUpdater"; }
  std::string codesign() const { return prefix_ + "/bin/lumenweaver-codesign"; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

struct BundleContents {
  std::string identifier = "com.lumenweaver.desktop";
  std::string version;
  std::string build;
  // Extra regular files by path relative to the bundle, with their bytes.
  std::vector<std::pair<std::string, std::string>> files;
};

// A bundle directory with Contents/Info.plist (XML), a universal (x86_64 + arm64)
// Mach-O Contents/MacOS/Lumenweaver and the extra files. Unsigned.
void writeBundle(const std::string& bundle, const BundleContents& contents);
// lumenweaver-codesign sign / notarize; abort the test on failure.
void signBundle(const PrivateInstallation& installation, const SigningIdentity& identity,
                const std::string& bundle);
void notarizeBundle(const PrivateInstallation& installation, const SigningIdentity& notary,
                    const std::string& bundle);
// Zips the directory item `name` of `parent` (recursively, links stored as links, no
// extra attributes) into archive, with names relative to parent.
void zipItem(const std::string& parent, const std::string& name, const std::string& archive);

// Runs program with arguments and an empty environment; aborts the test unless it
// exits 0. Returns its standard output.
std::string runOrFail(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace lw::test
