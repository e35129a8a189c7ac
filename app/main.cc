// Process entry of LumenweaverUpdater: one command per run, one JSON line on standard
// output, exit status 0 or 1.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app/command_drivers.h"
#include "platform/linux/process_runner.h"
#include "platform/linux/system_services.h"
#include "platform/posix/file_system.h"
#include "platform/posix/termination.h"
#include "standin/openssl_code_signing.h"

extern char** environ;

namespace {

// Standard input is never read and standard error never written, by us or by any
// library: both point at /dev/null. Descriptors 0-2 are made to exist first, so that
// no file we open later can land on them.
void isolateStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  while (null >= 0 && null <= STDERR_FILENO) null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) std::_Exit(1);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// The command line is the only input. Libraries and tools must not be steered by the
// caller's environment (proxies, TLS key logs, CA overrides, tool options, locale), so
// it is emptied; a copy is kept only for starting the application again.
std::vector<std::string> takeEnvironment() {
  std::vector<std::string> copy;
  for (char** entry = environ; entry && *entry; ++entry) copy.emplace_back(*entry);
  ::clearenv();
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a stop request at any later moment goes through the run's
  // clean-up and failure line.
  lw::Termination::installHandlers();
  isolateStandardStreams();
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG and takes the normal failure path,
  // instead of the signal ending the run without an answer or its clean-up.
  ::signal(SIGXFSZ, SIG_IGN);
  // Whatever a library creates is private from the start; the mask the program was
  // started with is kept for the relaunched application, which must not inherit ours.
  const mode_t startupMask = ::umask(077);
  std::vector<std::string> applicationEnvironment = takeEnvironment();

  lw::Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 1;
  try {
    lw::PosixFileSystem fileSystem;
    lw::PosixSystemServices system(std::move(applicationEnvironment), startupMask);
    const lw::SystemTools tools(lw::InstallationLayout::forExecutable(system.executablePath()));
    lw::PosixProcessRunner processes;
    lw::OpenSSLCodeSigningServices codeSigning(fileSystem, tools.layout().codeSigningAnchors());
    lw::Platform platform{fileSystem, system, processes, codeSigning, tools};
    status = lw::dispatchCommand(arguments, platform);
  } catch (...) {
    // The platform could not be set up (no /proc/self/exe): answer like any failure.
    status = lw::reportStartupFailure(std::current_exception());
  }

  // Exit at once: the response is already written with unbuffered writes.
  std::_Exit(status);
}
