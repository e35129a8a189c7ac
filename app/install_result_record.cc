#include "app/install_result_record.h"

namespace lw {

namespace {
// 2001-01-01 00:00:00 UTC on the Unix time line.
constexpr std::chrono::seconds referenceDateSinceUnixEpoch{978'307'200};
}  // namespace

double secondsSinceReferenceDate(std::chrono::system_clock::time_point moment) {
  // Subtract in integer nanoseconds first, so the double keeps the sub-second digits.
  const auto sinceReference =
      std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()) -
      referenceDateSinceUnixEpoch;
  return std::chrono::duration<double>(sinceReference).count();
}

JsonObject InstallResultRecord::toJSON() const {
  JsonObject object = JsonObject::object();
  object["succeeded"] = succeeded;
  if (version) object["version"] = *version;
  if (build) object["build"] = *build;
  object["message"] = message;
  object["completedAt"] = secondsSinceReferenceDate(completedAt);
  return object;
}

}  // namespace lw
