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

// Why a call failed. Callers only ever test for success; the reasons let tests tell
// one failure from another.
namespace CodeSigningFailure {
inline constexpr CodeSigningStatus invalidFlags = 1;         // flags other than the call's own
inline constexpr CodeSigningStatus invalidObject = 2;        // an object of other services
inline constexpr CodeSigningStatus notSigned = 3;            // no seal, or a malformed one
inline constexpr CodeSigningStatus signatureInvalid = 4;     // the signature does not verify
inline constexpr CodeSigningStatus sealBroken = 5;           // the files differ from the seal
inline constexpr CodeSigningStatus requirementSyntax = 6;    // text outside the language
inline constexpr CodeSigningStatus requirementUnsatisfied = 7;
inline constexpr CodeSigningStatus internalError = 8;        // e.g. out of memory
}  // namespace CodeSigningFailure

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
  std::optional<std::string> teamIdentifier{};
  std::optional<std::string> identifier{};  // the signing identifier of the seal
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

}  // namespace lw
