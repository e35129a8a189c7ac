#pragma once
// The code-signing stand-in behind the code-signing seam.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/code_signing.h"

namespace lw {

class FileSystem;

// The Linux stand-in: a sealed bundle (Contents/_CodeSignature/CodeResources and its
// detached CMS signature) checked with OpenSSL against the PEM roots found in
// anchorsDirectory. Files are read through `fileSystem`, whose openForReading is
// called on the calling thread and ReadableFile::read on hashing threads.
//
// - createStaticCode (flags 0): the bundle is a directory holding both seal files,
//   CodeResources (at most 16 MiB, canonical) and CodeSignature (at most 1 MiB, CMS).
// - checkValidity (flags 0x11): the signature verifies with the signer it carries,
//   then the strict seal: exactly the listed files, each regular with its hash; no
//   link, FIFO, socket or device anywhere. Decided once per object and remembered.
//   With a requirement, also every clause against the chain built from the signer to
//   a root of anchorsDirectory, now, for any purpose.
// - copySigningInformation (flags 0x2): the team is the first OU of the signer.
// - createRequirement (flags 0): the language of standin/requirement_language.h.
// No call ever throws; every failure is a status.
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
