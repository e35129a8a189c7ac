#include "app/update_helper_response.h"

namespace lw {

static const char* outcomeName(UpdateHelperResponse::Outcome outcome) {
  switch (outcome) {
    case UpdateHelperResponse::Outcome::upToDate: return "upToDate";
    case UpdateHelperResponse::Outcome::staged: return "staged";
    case UpdateHelperResponse::Outcome::incompatible: return "incompatible";
    case UpdateHelperResponse::Outcome::failed: return "failed";
  }
  return "failed";
}

JsonObject UpdateHelperResponse::toJSON() const {
  JsonObject object = JsonObject::object();
  object["outcome"] = outcomeName(outcome);
  object["message"] = message;
  if (version) object["version"] = *version;
  if (build) object["build"] = *build;
  if (stagedArtifactPath) object["stagedArtifactPath"] = *stagedArtifactPath;
  if (receiptPath) object["receiptPath"] = *receiptPath;
  return object;
}

}  // namespace lw
