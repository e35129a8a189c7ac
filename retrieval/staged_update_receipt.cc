// receipt.json: the record a staged update directory keeps of the signed manifest it
// was staged from. It is written in the canonical form so that two stages of the same
// update produce the same bytes, and read leniently because nothing in it is trusted:
// the loader re-verifies the envelope it keeps and compares the rest against that.

#include "retrieval/staged_update_receipt.h"

#include "security/canonical_json.h"

namespace lw {

std::string StagedUpdateReceipt::canonicalBytes() const {
  // The writer orders the members by key; the order written here does not matter.
  JsonObject object = JsonObject::object();
  object["schemaVersion"] = schemaVersion;
  object["version"] = version;
  object["build"] = build;
  object["artifactFileName"] = artifactFileName;
  object["artifactSHA256"] = artifactSHA256;
  object["manifestPayload"] = manifestPayload;
  object["manifestSignature"] = manifestSignature;
  return CanonicalJSON::encode(object);
}

StagedUpdateReceipt StagedUpdateReceipt::decode(std::string_view bytes) {
  // Every member is required with its kind; a receipt that lacks one is not a receipt
  // this program wrote, and guessing a default would only hide that.
  const auto record = LenientJsonRecord::read(bytes);
  StagedUpdateReceipt receipt;
  receipt.schemaVersion = record.requiredInteger("schemaVersion");
  receipt.version = record.requiredString("version");
  receipt.build = record.requiredInteger("build");
  receipt.artifactFileName = record.requiredString("artifactFileName");
  receipt.artifactSHA256 = record.requiredString("artifactSHA256");
  receipt.manifestPayload = record.requiredString("manifestPayload");
  receipt.manifestSignature = record.requiredString("manifestSignature");
  return receipt;
}

}  // namespace lw
