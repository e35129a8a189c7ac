// install-preparation.json: what one prepare-install run prepared. It is written in the
// canonical form and read leniently; apply-install trusts none of it on its own word,
// it compares every member with values it has just verified again.

#include "install/install_preparation_receipt.h"
#include "security/canonical_json.h"

namespace lw {

std::string InstallPreparationReceipt::canonicalBytes() const {
  // The writer orders the members by key; the order written here does not matter.
  JsonObject object = JsonObject::object();
  object["schemaVersion"] = schemaVersion;
  object["applicationIdentifier"] = applicationIdentifier;
  object["version"] = version;
  object["build"] = build;
  object["artifactSHA256"] = artifactSHA256;
  object["candidateDirectoryName"] = candidateDirectoryName;
  return CanonicalJSON::encode(object);
}

InstallPreparationReceipt InstallPreparationReceipt::decode(std::string_view bytes) {
  // All six members with their kinds, or it is not a record this program wrote. The
  // schema version is only read here; the loader decides which versions it accepts.
  const auto record = LenientJsonRecord::read(bytes);
  InstallPreparationReceipt receipt;
  receipt.schemaVersion = record.requiredInteger("schemaVersion");
  receipt.applicationIdentifier = record.requiredString("applicationIdentifier");
  receipt.version = record.requiredString("version");
  receipt.build = record.requiredInteger("build");
  receipt.artifactSHA256 = record.requiredString("artifactSHA256");
  receipt.candidateDirectoryName = record.requiredString("candidateDirectoryName");
  return receipt;
}

}  // namespace lw
