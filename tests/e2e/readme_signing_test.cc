// The README's section on signing the application bundle, run as written: every "sh"
// block of the section, in order, in one shell in an empty directory, with PREFIX a
// private installation. The sequence must end in a release archive that verify calls
// valid; a README whose commands drift from the tools fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/private_installation.h"
#include "support/program_runner.h"
#include "support/temp_directory.h"

namespace lw {
namespace {

std::string readmeSection(const std::string& heading) {
  std::ifstream in(std::string(LW_SOURCE_DIR) + "/README.md");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t start = text.find("\n" + heading);
  if (start == std::string::npos) return "";
  const std::size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The bodies of the ```sh blocks, in order.
std::string shellBlocks(const std::string& section) {
  std::string script;
  for (std::size_t at = section.find("\n```sh\n"); at != std::string::npos;
       at = section.find("\n```sh\n", at + 1)) {
    const std::size_t body = at + 7;
    const std::size_t close = section.find("\n```\n", body - 1);
    if (close == std::string::npos) break;
    script += section.substr(body, close + 1 - body);
  }
  return script;
}

TEST(ReadmeSigning, TheSequenceRunsAsWrittenAndEndsInAValidArchive) {
  const std::string section = readmeSection("## Signing the application bundle");
  ASSERT_NE(section, "") << "no section on signing the application bundle in README.md";
  const std::string commands = shellBlocks(section);
  ASSERT_NE(commands.find("verify"), std::string::npos) << commands;

  test::PrivateInstallation installation;
  test::TempDirectory work;
  test::writeFile(work / "readme.sh", "set -eu\ncd '" + work.path() + "'\n" + commands, 0644);
  const test::ProgramRun run = test::runProgram(
      "/bin/bash", {work / "readme.sh"},
      {"PATH=/usr/bin:/bin", "HOME=" + work.path(), "PREFIX=" + installation.prefix()});
  EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  EXPECT_NE(run.standardOutput.find("\nLumenweaverUpdate.zip: valid\n"), std::string::npos)
      << run.standardOutput;
  // The stand-ins called by hand at the end: Gatekeeper accepts, both architectures.
  EXPECT_TRUE(run.standardOutput.ends_with("x86_64 arm64\n")) << run.standardOutput;
}

}  // namespace
}  // namespace lw
