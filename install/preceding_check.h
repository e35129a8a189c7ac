#pragma once
// A check started on a thread of its own while the caller goes on with the steps that
// follow it, and reported as if it had run to its end before them: whenever it fails,
// its failure is the one raised, whatever those steps raised meanwhile. So the steps
// run beside it must leave nothing behind that matters when it fails: they only read,
// or the caller's own failure path undoes them, and nothing irrevocable comes before
// join().

#include <exception>
#include <functional>
#include <future>

namespace lw {

class PrecedingCheck {
 public:
  // Where no thread can be had, the check runs here and now, and its failure is
  // raised from the constructor, before any step that follows it.
  explicit PrecedingCheck(const std::function<void()>& check);
  PrecedingCheck(const PrecedingCheck&) = delete;
  PrecedingCheck& operator=(const PrecedingCheck&) = delete;
  // Waits for a check not joined; its outcome is dropped then (the caller is already
  // unwinding with its own failure, or has no use for it).
  ~PrecedingCheck();

  // Waits for the check and raises its failure; every later call raises the same one.
  void join();

  // The steps that follow the check, run beside it, then the check joined. When they
  // throw, the check is joined first, so that its failure replaces theirs.
  template <typename Steps>
  void beside(Steps&& steps) {
    try {
      steps();
    } catch (...) {
      join();
      throw;
    }
    join();
  }

 private:
  std::future<void> running_;
  std::exception_ptr failure_;
};

}  // namespace lw
