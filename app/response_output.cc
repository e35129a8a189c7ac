#include "app/response_output.h"

#include <cerrno>
#include <unistd.h>

#include <string>

#include "app/update_helper_response.h"
#include "security/updater_error.h"

namespace lw {

static void writeFully(const char* bytes, std::size_t count) noexcept {
  while (count > 0) {
    ssize_t written = ::write(STDOUT_FILENO, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed reader: nothing useful is left to do
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

void writeResponse(const JsonObject& response) noexcept {
  std::string encoded;
  try {
    encoded = CanonicalJSON::encode(response);
  } catch (...) {
    return;
  }
  writeFully(encoded.data(), encoded.size());
  writeFully("\n", 1);
}

JsonObject failureResponse(const std::exception_ptr& error) {
  UpdateHelperResponse response;
  response.outcome = UpdateHelperResponse::Outcome::failed;
  auto sentence = sentenceOf(error);
  response.message = sentence ? std::string(*sentence) : fallbackFailureSentence;
  return response.toJSON();
}

}  // namespace lw
