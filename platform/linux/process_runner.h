#pragma once
// The process runner over fork and execve (pipe2, pidfd), made once by main.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace lw {

// fork and execve with the descriptors above; every other descriptor is closed.
class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessOutcome run(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     std::size_t outputLimit) override;
  void launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) override;
  ProcessOutcome runWithFileCreationMask(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment,
                                         std::size_t outputLimit, std::uint32_t mask) override;
  void launchDetachedWithFileCreationMask(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment,
                                          std::uint32_t mask) override;
};

}  // namespace lw
