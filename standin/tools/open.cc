// open -a APP: starts the application's main executable,
// APP/Contents/MacOS/<CFBundleExecutable, else "Lumenweaver">, detached (its own
// session, standard streams on /dev/null) with the environment and file-creation mask
// this tool was given, every signal at its default and none blocked, and exits 0
// without waiting for it; exit 1 when it has no such executable or it
// cannot be started. The installation's stand-in for the system's launcher.

#include <exception>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/file_system.h"
#include "platform/linux/process_runner.h"
#include "platform/posix/file_system.h"
#include "platform/process_runner.h"
#include "standin/tools/info_plist.h"

extern char** environ;

namespace {

constexpr int started = 0;
constexpr int failed = 1;

// A file name inside Contents/MacOS, never a path that leads elsewhere.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-a") return failed;
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  try {
    const std::string application = argv[2];
    lw::PosixFileSystem fileSystem;
    const std::string name =
        lw::tools::infoPlistText(fileSystem, application, "CFBundleExecutable")
            .value_or("Lumenweaver");
    if (!isPlainName(name)) return failed;
    const std::string executable = lw::paths::join(application, "Contents/MacOS/" + name);
    if (fileSystem.itemStatus(executable).kind != lw::FileKind::regular) return failed;
    // No mask of its own: the application keeps the one this launcher was given.
    lw::PosixProcessRunner().launchDetached(executable, {}, environment);
    return started;
  } catch (const std::exception&) {
    return failed;
  }
}
