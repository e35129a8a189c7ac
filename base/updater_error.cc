#include "base/updater_error.h"

namespace lw {

const char* UpdaterError::what() const noexcept {
  auto sentence = errorDescription();
  return sentence ? sentence->data() : "error without a sentence";
}

std::optional<std::string_view> sentenceOf(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const UpdaterError& e) {
    return e.errorDescription();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace lw
