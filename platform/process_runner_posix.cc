// Placeholder until the spawning code lands: refuses to start anything.
#include <cerrno>
#include <system_error>

#include "platform/process_runner.h"

namespace lw {

ProcessOutcome PosixProcessRunner::run(const std::string&, const std::vector<std::string>&,
                                       const std::vector<std::string>&, std::size_t) {
  throw std::system_error(ENOSYS, std::generic_category());
}

void PosixProcessRunner::launchDetached(const std::string&, const std::vector<std::string>&,
                                        const std::vector<std::string>&) {
  throw std::system_error(ENOSYS, std::generic_category());
}

}  // namespace lw
