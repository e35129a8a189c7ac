// Prints the SHA-256 of one file as the artifact hasher computes it, for timing against
// `openssl dgst -sha256`. A bench tool: it may write to standard error.

#include <cstdio>
#include <exception>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "security/artifact_hasher.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    lw::PosixFileSystem fileSystem;
    std::printf("%s  %s\n", lw::ArtifactHasher::sha256Hex(fileSystem, argv[1]).c_str(), argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
    return 1;
  }
}
