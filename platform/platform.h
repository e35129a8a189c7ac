#pragma once
// Everything the program needs from the operating system, handed to the drivers
// by main as one object. Tests build one from fakes.

#include "platform/file_system.h"
#include "platform/system_services.h"

namespace lw {

struct Platform {
  FileSystem& fileSystem;
  SystemServices& system;
};

}  // namespace lw
