#pragma once
// Everything the program needs from the operating system, handed to the drivers
// by main as one object. Tests build one from fakes or forwarding wrappers.

#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/process_runner.h"
#include "platform/system_services.h"
#include "platform/system_tools.h"

namespace lw {

struct Platform {
  FileSystem& fileSystem;
  SystemServices& system;
  ProcessRunner& processes;
  CodeSigningServices& codeSigning;
  // The tool table, resolved against system.executablePath() by whoever builds this.
  const SystemTools& tools;
};

}  // namespace lw
