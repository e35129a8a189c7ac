#pragma once
// A request to stop the run, by SIGTERM, SIGINT or SIGHUP. The handler only records
// the signal; the run notices it where it waits or works long (the HTTPS transfer's
// callbacks, hashing, between the steps of staging), stops there by throwing
// TerminationRequested and so unwinds through the same clean-up as any failure: what
// the run created is removed and the failure line is printed.
//
// The signal number is the one piece of process-wide state in the program: signals
// are process-wide, and an async-signal-safe handler can do nothing but store it.

#include <stdexcept>

namespace lw {

// Carries no sentence: the run ends with the fallback one, status 1.
class TerminationRequested : public std::runtime_error {
 public:
  TerminationRequested() : std::runtime_error("the run was asked to stop") {}
};

namespace Termination {

// Installs the recording handler for SIGTERM, SIGINT and SIGHUP (without SA_RESTART,
// so a blocking wait returns EINTR and the waiter can look).
void installHandlers() noexcept;
// Whether one of those signals has arrived since installHandlers.
bool requested() noexcept;
// Throws TerminationRequested when one has.
void throwIfRequested();

}  // namespace Termination
}  // namespace lw
