#include "standin/tools/bundle_diagnosis.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/paths.h"
#include "platform/posix/file_hashing.h"
#include "platform/property_list_file.h"
#include "standin/certificates.h"
#include "standin/code_resources.h"
#include "standin/detached_signature.h"
#include "standin/sealed_bundle.h"

namespace lw::tools {
namespace {

constexpr const char* intermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* leafMarker = "1.2.840.113635.100.6.1.13";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// lstat, with a missing item as "missing" rather than an error.
std::optional<FileStatus> statusOf(FileSystem& fileSystem, const std::string& path,
                                   std::string& problem) {
  try {
    return fileSystem.itemStatus(path);
  } catch (const std::system_error& error) {
    problem = error.code() == std::errc::no_such_file_or_directory
                  ? "does not exist"
                  : "cannot be read: " + error.code().message();
    return std::nullopt;
  }
}

const std::string* textOf(const PropertyListDictionary& dictionary, const char* key) {
  const auto found = dictionary.find(std::string_view(key));
  return found == dictionary.end() ? nullptr : std::get_if<std::string>(&found->second);
}

bool isDecimalInteger(std::string text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.erase(0, 1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool hasExtension(X509* certificate, const char* oid) {
  openssl::ObjectIdentifier identifier = openssl::objectIdentifier(oid);
  return identifier && Certificates::hasExtension(certificate, identifier.get());
}

}  // namespace

std::optional<std::string> bundleProblem(FileSystem& fileSystem, const std::string& bundle) {
  const std::string name = paths::lastComponent(paths::standardized(bundle));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app")
    return "the bundle's name must end in \".app\" (exactly, in lower case)";
  std::string problem;
  const std::optional<FileStatus> status = statusOf(fileSystem, bundle, problem);
  if (!status) return problem;
  if (status->kind == FileKind::symbolicLink) return "is a symbolic link: give the bundle itself";
  if (status->kind != FileKind::directory) return "is not a directory";
  return std::nullopt;
}

std::optional<std::string> infoPlistProblem(FileSystem& fileSystem, const std::string& bundle) {
  std::optional<PropertyListDictionary> dictionary;
  try {
    dictionary =
        PropertyList::readDictionary(fileSystem, paths::join(bundle, "Contents/Info.plist"));
  } catch (const std::system_error& error) {
    return "Contents/Info.plist cannot be read (" + error.code().message() +
           "): it must be a regular file of at most 1 MiB";
  }
  if (!dictionary)
    return "Contents/Info.plist is not a property list (XML or binary) with a dictionary at its "
           "root";
  for (const char* key : {"CFBundleIdentifier", "CFBundleShortVersionString"})
    if (textOf(*dictionary, key) == nullptr)
      return std::string("Contents/Info.plist has no ") + key + " string";
  const auto build = dictionary->find(std::string_view("CFBundleVersion"));
  std::string buildText;
  if (build != dictionary->end()) {
    if (const auto* text = std::get_if<std::string>(&build->second)) buildText = *text;
    if (const auto* number = std::get_if<PropertyListInteger>(&build->second))
      buildText = number->decimal();
  }
  if (!isDecimalInteger(buildText))
    return "Contents/Info.plist's CFBundleVersion must be a decimal integer (digits, an optional "
           "sign), for example 317";
  const std::string* type = textOf(*dictionary, "CFBundlePackageType");
  if (type == nullptr || *type != "APPL")
    return "Contents/Info.plist's CFBundlePackageType must be the string APPL" +
           std::string(type ? " (it is " + quoted(*type) + ")" : "");
  return std::nullopt;
}

std::string mainExecutable(const PropertyListDictionary& infoPlist) {
  const std::string* named = textOf(infoPlist, "CFBundleExecutable");
  return "Contents/MacOS/" + (named ? *named : std::string("Lumenweaver"));
}

std::optional<std::string> executableProblem(FileSystem& fileSystem, const std::string& bundle,
                                             const std::string& executable) {
  std::string problem;
  const std::optional<FileStatus> status = statusOf(fileSystem, bundle + "/" + executable, problem);
  if (!status)
    return executable + " " + problem + " (CFBundleExecutable names the main executable)";
  if (status->kind == FileKind::symbolicLink) return executable + " is a symbolic link";
  if (status->kind != FileKind::regular) return executable + " is not a regular file";
  if ((status->permissions & 0111) == 0)
    return executable + " is not executable: give it mode 0755, then sign again";
  return std::nullopt;
}

namespace {

// The first path where the bundle and its seal part: each sealed file, then a walk
// (never through a link) for anything unsealed or of another kind.
std::optional<std::string> firstSealMismatch(FileSystem& fileSystem, const std::string& bundle) {
  std::optional<SealedBundle> sealed = SealedBundle::open(fileSystem, bundle);
  if (!sealed) return std::nullopt;
  std::set<std::string> listed;
  for (const auto& [path, hash] : sealed->document().files) {
    listed.insert(path);
    try {
      std::unique_ptr<ReadableFile> file =
          fileSystem.openForReading(paths::join(bundle, path), FollowLinks::no);
      if (file->status().kind != FileKind::regular) return path + " is not a regular file";
      if (hashing::sha256Hex(*file) != hash) return path + " changed after signing";
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return path + " is missing";
      return path + " cannot be read (" + error.code().message() + ")";
    }
  }
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string signatureDirectory(CodeResources::signatureDirectory);
  for (fs::recursive_directory_iterator walk(bundle, error), end; !error && walk != end;
       walk.increment(error)) {
    // Lexical: fs::relative would resolve a link to what it points at.
    const std::string path = walk->path().lexically_relative(bundle).generic_string();
    if (path == signatureDirectory || path.starts_with(signatureDirectory + "/")) continue;
    const fs::file_status status = walk->symlink_status(error);
    if (fs::is_symlink(status)) return path + " is a symbolic link";
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return path + " is neither a directory nor a regular file";
    if (!listed.contains(path)) return path + " is not in the seal (added after signing)";
  }
  return std::nullopt;
}

}  // namespace

std::string sealProblem(CodeSigningStatus status, FileSystem& fileSystem,
                        const std::string& bundle) {
  namespace Failure = CodeSigningFailure;
  if (status == Failure::sealBroken)
    if (auto mismatch = firstSealMismatch(fileSystem, bundle))
      return "its files differ from the seal: " + *mismatch + ": sign it again, last";
  switch (status) {
    case Failure::notSigned:
      return "not signed, or its Contents/_CodeSignature files are malformed: sign it with "
             "lumenweaver-codesign sign";
    case Failure::signatureInvalid:
      return "the signature does not verify over Contents/_CodeSignature/CodeResources: sign it "
             "again";
    case Failure::sealBroken:
      return "its files differ from the seal (a file added, changed or removed after signing, or "
             "a symbolic link, FIFO, socket or device in it): sign it again, last";
    default:
      return "the code-signing services refused its seal";
  }
}

std::optional<std::string> anchorsProblem(FileSystem& fileSystem, const std::string& directory,
                                          const std::string& what) {
  const AnchorsProblem problem = TrustAnchors::problem(fileSystem, directory);
  switch (problem.kind) {
    case AnchorsProblem::Kind::none:
      return std::nullopt;
    case AnchorsProblem::Kind::noRoots:
      return "this installation trusts no " + what + " root: add yours to " + directory + "/";
    case AnchorsProblem::Kind::unusableFile:
      return problem.file + " is not a regular file of PEM certificates (or cannot be read): " +
             "this installation trusts no " + what + " root until it is fixed or removed";
  }
  return std::nullopt;
}

RequirementDiagnosis requirementProblem(FileSystem& fileSystem, const InstallationLayout& layout,
                                        const std::string& bundle,
                                        const std::string& expectedIdentifier) {
  RequirementDiagnosis diagnosis;
  const std::string roots = layout.codeSigningAnchors();
  if ((diagnosis.chain = anchorsProblem(fileSystem, roots, "code-signing"))) return diagnosis;
  std::optional<SealedBundle> sealed = SealedBundle::open(fileSystem, bundle);
  if (!sealed || !sealed->hasIntegrity()) return diagnosis;
  const TrustAnchors anchors = TrustAnchors::load(fileSystem, roots);
  X509* signer = sealed->signer();
  STACK_OF(X509)* carried = sealed->certificates();
  int error = X509_V_OK;
  const auto chain = anchors.chainFor(signer, carried, LeafPurpose::codeSigning, &error);
  if (!chain) {
    if (error == X509_V_OK && anchors.chainFor(signer, carried, LeafPurpose::any))
      diagnosis.chain =
          "the signing certificate's extended key usage does not allow code signing: it must "
          "list codeSigning (or anyExtendedKeyUsage), or the extension must be left out";
    else
      diagnosis.chain = "the signing certificate does not chain to a root in " + roots + "/ (" +
                        X509_verify_cert_error_string(error) +
                        "): CHAIN.pem must hold the leaf, then the intermediates";
    return diagnosis;
  }
  if (sk_X509_num(chain->get()) < 2 ||
      !hasExtension(sk_X509_value(chain->get(), 1), intermediateMarker))
    diagnosis.developerId = std::string(
                                "the intermediate certificate (certificate 1 of the chain) "
                                "lacks the Developer ID marker extension ") +
                            intermediateMarker;
  else if (!hasExtension(signer, leafMarker))
    diagnosis.developerId =
        std::string(
            "the signing certificate lacks the Developer ID Application marker extension ") +
        leafMarker;
  else if (sealed->document().identifier != expectedIdentifier)
    diagnosis.developerId =
        "the seal's signing identifier is " + quoted(sealed->document().identifier) + ", not " +
        quoted(expectedIdentifier) + ": sign again without --identifier (or with that one)";
  return diagnosis;
}

std::optional<std::string> notarizationProblem(FileSystem& fileSystem,
                                               const InstallationLayout& layout,
                                               const std::string& bundle) {
  const std::string ticketPath = paths::join(bundle, std::string(CodeResources::notarizationPath));
  std::string missing;
  if (!statusOf(fileSystem, ticketPath, missing))
    return "not notarized: run lumenweaver-codesign notarize after the last sign";
  std::optional<SealedBundle> sealed = SealedBundle::open(fileSystem, bundle);
  std::optional<std::string> bytes =
      readSealFile(fileSystem, ticketPath, CodeResources::maximumSignatureBytes);
  std::optional<DetachedSignature> ticket;
  if (bytes) ticket = DetachedSignature::parse(*bytes);
  if (!sealed || !ticket)
    return std::string(CodeResources::notarizationPath) + " is not a notarization ticket";
  if (!ticket->verifies(sealed->resourcesBytes()))
    return "the notarization ticket is for another seal (signed again after notarizing?): "
           "notarize again";
  if (auto problem = anchorsProblem(fileSystem, layout.notaryAnchors(), "notarization"))
    return problem;
  const TrustAnchors notaries = TrustAnchors::load(fileSystem, layout.notaryAnchors());
  int error = X509_V_OK;
  if (!notaries.chainFor(ticket->signer(), ticket->certificates(), LeafPurpose::any, &error))
    return "the notarization ticket's signer does not chain to a root in " +
           layout.notaryAnchors() + "/ (" + X509_verify_cert_error_string(error) + ")";
  return std::nullopt;
}

}  // namespace lw::tools
