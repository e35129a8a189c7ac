#include "app/response_output.h"

#include <unistd.h>

#include <string>

#include "app/update_helper_response.h"
#include "base/updater_error.h"
#include "platform/linux/descriptors.h"

namespace lw {

void writeResponse(const JsonObject& response) noexcept {
  std::string encoded;
  try {
    encoded = CanonicalJSON::encode(response);
  } catch (...) {
    return;
  }
  try {
    posix::writeAll(STDOUT_FILENO, encoded);
    posix::writeAll(STDOUT_FILENO, "\n");
  } catch (...) {
    // A closed reader: nothing useful is left to do.
  }
}

JsonObject failureResponse(const std::exception_ptr& error) {
  UpdateHelperResponse response;
  response.outcome = UpdateHelperResponse::Outcome::failed;
  auto sentence = sentenceOf(error);
  response.message = sentence ? std::string(*sentence) : fallbackFailureSentence;
  return response.toJSON();
}

}  // namespace lw
