#include "install/preceding_check.h"

#include <system_error>

namespace lw {

PrecedingCheck::PrecedingCheck(const std::function<void()>& check) {
  try {
    running_ = std::async(std::launch::async, check);
  } catch (const std::system_error&) {
    check();  // no thread: one after the other
  }
}

PrecedingCheck::~PrecedingCheck() {
  if (running_.valid()) running_.wait();
}

void PrecedingCheck::join() {
  if (running_.valid()) {
    try {
      running_.get();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace lw
