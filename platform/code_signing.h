#pragma once
// The code-signing services the installer relies on, in the shape of the system's:
// each call answers with a status (0 = success, anything else = failure) and hands
// back an object only on success. Objects live for one verification and are released
// by their owners on every path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lw {

namespace CodeSigningFlags {
inline constexpr std::uint32_t defaults = 0;
inline constexpr std::uint32_t checkAllArchitectures = 0x1;
inline constexpr std::uint32_t strictValidate = 0x10;
inline constexpr std::uint32_t signingInformation = 0x2;
}  // namespace CodeSigningFlags

using CodeSigningStatus = int;
inline constexpr CodeSigningStatus codeSigningSuccess = 0;

// A signed bundle on disk, opened for checking. Opaque to callers.
class StaticCode {
 public:
  virtual ~StaticCode() = default;
};

// A compiled requirement. Opaque to callers.
class CodeRequirement {
 public:
  virtual ~CodeRequirement() = default;
};

// What the signing-information query returns: a dictionary, of which the installer
// reads only the team identifier entry (absent when the signer names none).
struct SigningInformation {
  std::optional<std::string> teamIdentifier;
};

class CodeSigningServices {
 public:
  virtual ~CodeSigningServices() = default;
  virtual CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t flags,
                                             std::unique_ptr<StaticCode>& code) = 0;
  // requirement may be null: integrity and seal only.
  virtual CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t flags,
                                          const CodeRequirement* requirement) = 0;
  virtual CodeSigningStatus copySigningInformation(StaticCode& code, std::uint32_t flags,
                                                   std::optional<SigningInformation>& information) = 0;
  virtual CodeSigningStatus createRequirement(const std::string& text, std::uint32_t flags,
                                              std::unique_ptr<CodeRequirement>& requirement) = 0;
};

class ForwardingCodeSigningServices : public CodeSigningServices {
 public:
  explicit ForwardingCodeSigningServices(CodeSigningServices& target) : target_(target) {}
  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t flags,
                                     std::unique_ptr<StaticCode>& code) override {
    return target_.createStaticCode(bundlePath, flags, code);
  }
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t flags,
                                  const CodeRequirement* requirement) override {
    return target_.checkValidity(code, flags, requirement);
  }
  CodeSigningStatus copySigningInformation(StaticCode& code, std::uint32_t flags,
                                           std::optional<SigningInformation>& information) override {
    return target_.copySigningInformation(code, flags, information);
  }
  CodeSigningStatus createRequirement(const std::string& text, std::uint32_t flags,
                                      std::unique_ptr<CodeRequirement>& requirement) override {
    return target_.createRequirement(text, flags, requirement);
  }

 protected:
  CodeSigningServices& target_;
};

class FileSystem;

// The Linux stand-in: a sealed bundle (Contents/_CodeSignature/CodeResources and its
// detached CMS signature) checked with OpenSSL against the PEM roots found in
// anchorsDirectory. Files are read through `fileSystem`.
class OpenSSLCodeSigningServices final : public CodeSigningServices {
 public:
  OpenSSLCodeSigningServices(FileSystem& fileSystem, std::string anchorsDirectory);
  CodeSigningStatus createStaticCode(const std::string& bundlePath, std::uint32_t flags,
                                     std::unique_ptr<StaticCode>& code) override;
  CodeSigningStatus checkValidity(StaticCode& code, std::uint32_t flags,
                                  const CodeRequirement* requirement) override;
  CodeSigningStatus copySigningInformation(StaticCode& code, std::uint32_t flags,
                                           std::optional<SigningInformation>& information) override;
  CodeSigningStatus createRequirement(const std::string& text, std::uint32_t flags,
                                      std::unique_ptr<CodeRequirement>& requirement) override;

 private:
  FileSystem& fileSystem_;
  std::string anchorsDirectory_;
};

}  // namespace lw
