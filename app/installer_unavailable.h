#pragma once
// Until the installer is built, a well-formed install command fails closed, with no
// sentence of its own, after its command line has been checked.

#include <exception>

namespace lw {

class InstallerUnavailable final : public std::exception {
 public:
  const char* what() const noexcept override { return "installer not available"; }
};

}  // namespace lw
