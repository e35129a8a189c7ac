// Replays the fuzz targets' committed inputs through the same properties the
// libFuzzer harnesses check (fuzz/fuzz_properties.h, fuzz/seal_properties.h), without libFuzzer: the seed
// corpora under fuzz/corpus/<target>/ and every crash input kept under
// fuzz/regressions/<target>/, so a fixed crash stays fixed in the ordinary suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "fuzz/archive_listing_properties.h"
#include "fuzz/fuzz_properties.h"
#include "fuzz/seal_properties.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;
  std::function<bool(std::string_view)> check;
};

const FuzzTarget targets[] = {
    {"verify_envelope", fuzz::checkVerifyEnvelope},
    {"verify_signed_payload", fuzz::checkVerifySignedPayload},
    {"canonical_decode", fuzz::checkCanonicalDecode},
    {"semantic_version", fuzz::checkSemanticVersion},
    {"base64", fuzz::checkBase64},
    {"command_line", fuzz::checkCommandLine},
    {"seal_document", fuzz::checkSealDocument},
    {"requirement_text", fuzz::checkRequirementText},
    {"mach_o_header", fuzz::checkMachOHeader},
    {"property_list", fuzz::checkPropertyList},
    {"archive_listings", fuzz::checkArchiveListings},
};

// The inputs in directory, in name order; names starting with "." (the placeholder that
// keeps an empty folder in the repository) are not inputs.
std::vector<fs::path> filesUnder(const fs::path& directory) {
  std::vector<fs::path> files;
  if (!fs::is_directory(directory)) return files;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one input; a broken property or a stray exception fails the test with the file
// named. Gives whether the input was accepted.
bool replay(const FuzzTarget& target, const fs::path& file) {
  SCOPED_TRACE(file.string());
  try {
    return target.check(contentsOf(file));
  } catch (const fuzz::PropertyViolation& violation) {
    ADD_FAILURE() << "property violated: " << violation.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected exception " << typeid(error).name() << ": " << error.what();
  }
  return false;
}

class FuzzInputs : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzInputs, SeedsKeepEveryPropertyAndReachAcceptance) {
  const auto seeds = filesUnder(fs::path(LW_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam().name;
  int accepted = 0;
  for (const auto& seed : seeds) accepted += replay(GetParam(), seed) ? 1 : 0;
  // Without an accepted seed the acceptance-side properties would never run here.
  EXPECT_GT(accepted, 0) << "no seed of " << GetParam().name << " is accepted";
}

TEST_P(FuzzInputs, CrashInputsStayFixed) {
  // A missing folder would replay nothing and pass: a renamed target or a lost folder
  // must fail here instead.
  const fs::path folder = fs::path(LW_SOURCE_DIR) / "fuzz" / "regressions" / GetParam().name;
  ASSERT_TRUE(fs::is_directory(folder)) << "missing " << folder;
  for (const auto& input : filesUnder(folder)) replay(GetParam(), input);
}

// The target's name in place of a dump of its bytes, in test names and failure messages.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lw
