// lipo -archs EXE: the architectures of a Mach-O executable, separated by one space,
// then a line feed (exit 0). For anything that is not a readable, well-formed Mach-O
// file (a universal one whose every slice holds the code its table claims), nothing on
// standard output and exit 1. The installation's stand-in for the system's lister.

#include <cstdio>
#include <exception>
#include <string>

#include "standin/mach_o_architectures.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-archs") return 1;
  try {
    const auto names = lw::MachO::architecturesOfFile(argv[2]);
    if (!names) return 1;
    std::string line;
    for (const std::string& name : *names) line += (line.empty() ? "" : " ") + name;
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
      return 1;
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}
