#include "support/fake_system_services.h"

#include "support/private_installation.h"

namespace lw::test {

FakeSystemServices::FakeSystemServices(const PrivateInstallation& installation)
    : FakeSystemServices() {
  executable = installation.program();
}

}  // namespace lw::test
