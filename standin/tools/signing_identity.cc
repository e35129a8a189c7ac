#include "standin/tools/signing_identity.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <system_error>

#include "platform/small_file.h"
#include "standin/certificates.h"

namespace lw::tools {
namespace {

constexpr std::size_t maximumKeyBytes = 64 * 1024;
constexpr std::size_t maximumChainBytes = 1024 * 1024;

// Key bytes are wiped when they go, whatever happens in between.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  throw ToolError(path + ": " + reason);
}

std::string readKeyFile(FileSystem& fileSystem, const std::string& path) {
  const char* unsafe = "the key file must be a regular file of yours, not a link, "
                       "with no group or other permissions (chmod 600)";
  try {
    // A first look keeps the open away from devices and FIFOs; the checks that let a
    // file through are made on the open descriptor.
    if (fileSystem.itemStatus(path).kind != FileKind::regular) refuse(path, unsafe);
    std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::no);
    const FileStatus status = file->status();
    if (status.kind != FileKind::regular || (status.permissions & 077) != 0 ||
        status.ownerUserId != ::geteuid())
      refuse(path, unsafe);
    return readSmallRegularFile(*file, maximumKeyBytes);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels) refuse(path, unsafe);
    if (error.code() == std::errc::file_too_large) refuse(path, "not a PEM private key");
    refuse(path, error.code().message());
  }
}

std::string readChainFile(FileSystem& fileSystem, const std::string& path) {
  try {
    std::unique_ptr<ReadableFile> file = fileSystem.openForReading(path, FollowLinks::yes);
    if (file->status().kind != FileKind::regular) refuse(path, "not a regular file");
    return readSmallRegularFile(*file, maximumChainBytes);
  } catch (const std::system_error& error) {
    refuse(path, error.code().message());
  }
}

}  // namespace

SigningIdentity loadSigningIdentity(FileSystem& fileSystem, const std::string& keyPath,
                                    const std::string& chainPath) {
  SigningIdentity identity;
  {
    const WipedText pem(readKeyFile(fileSystem, keyPath));
    identity.key = Certificates::privateKeyFromPem(pem.text());
  }
  if (!identity.key) refuse(keyPath, "not an unencrypted PEM private key");

  std::optional<openssl::CertificateStack> chain =
      Certificates::fromPem(readChainFile(fileSystem, chainPath));
  if (!chain) refuse(chainPath, "not PEM certificates");
  identity.signer.reset(sk_X509_shift(chain->get()));
  identity.intermediates = std::move(*chain);
  if (X509_check_private_key(identity.signer.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    refuse(keyPath, "the key does not belong to the first certificate of " + chainPath);
  }
  return identity;
}

}  // namespace lw::tools
