#include "platform/posix/termination.h"

#include <signal.h>

#include <atomic>

namespace lw::Termination {

namespace {

std::atomic<int> requestedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only store");

void recordSignal(int signal) { requestedSignal.store(signal, std::memory_order_relaxed); }

}  // namespace

void installHandlers() noexcept {
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // sigaction cannot fail for these signals and a valid handler.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool requested() noexcept { return requestedSignal.load(std::memory_order_relaxed) != 0; }

void throwIfRequested() {
  if (requested()) throw TerminationRequested();
}

}  // namespace lw::Termination
