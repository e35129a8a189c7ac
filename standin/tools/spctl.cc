// spctl --assess --type execute --verbose=2 APP: the installation's Gatekeeper
// stand-in. Exit 0 when APP is validly sealed, Developer ID signed and notarized,
// 3 when it is not, 2 for any other argument list. What it prints is for people.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "platform/file_system.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/system_services.h"
#include "platform/system_tools.h"
#include "standin/gatekeeper_assessment.h"

namespace {

constexpr int accepted = 0;
constexpr int usage = 2;
constexpr int rejected = 3;

bool assess(const std::string& application) {
  try {
    lw::PosixFileSystem fileSystem;
    lw::PosixSystemServices system;
    return lw::GatekeeperAssessment::accepts(
        fileSystem, lw::InstallationLayout::forLibexecTool(system.executablePath()), application);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::vector<std::string> expected{"--assess", "--type", "execute", "--verbose=2"};
  if (arguments.size() != expected.size() + 1 ||
      !std::equal(expected.begin(), expected.end(), arguments.begin()))
    return usage;
  // Nothing of the caller's environment may steer OpenSSL (configuration, modules).
  ::clearenv();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  const std::string& application = arguments.back();
  const bool ok = assess(application);
  std::printf("%s: %s\n", application.c_str(), ok ? "accepted" : "rejected");
  if (ok) std::printf("source=Notarized Developer ID\n");
  return ok ? accepted : rejected;
}
