#pragma once
// How failures travel: every error enumeration of the program is an `enum class`
// with one `errorDescription(Case)` function holding its fixed sentences. A failure
// is thrown as `CaseError<Case>`, so it reaches the one place in app/ that prints it
// unchanged. Platform failures are `std::system_error` and carry no sentence.

#include <exception>
#include <optional>
#include <string_view>

namespace lw {

class UpdaterError : public std::exception {
 public:
  // The fixed user-facing sentence of this error, if it has one.
  virtual std::optional<std::string_view> errorDescription() const noexcept = 0;
  const char* what() const noexcept override;
};

namespace detail {
// Resolves, by argument-dependent lookup, the `errorDescription` declared beside Case.
template <typename Case>
std::string_view describeCase(Case c) noexcept {
  return errorDescription(c);
}
}  // namespace detail

template <typename Case>
class CaseError final : public UpdaterError {
 public:
  explicit CaseError(Case errorCase) noexcept : case_(errorCase) {}
  Case errorCase() const noexcept { return case_; }
  std::optional<std::string_view> errorDescription() const noexcept override {
    return detail::describeCase(case_);
  }

 private:
  Case case_;
};

template <typename Case>
[[noreturn]] void raise(Case errorCase) {
  throw CaseError<Case>(errorCase);
}

// Any exception's sentence: the UpdaterError's own, else none.
std::optional<std::string_view> sentenceOf(const std::exception_ptr& error) noexcept;

}  // namespace lw
