// How the verifier reads the values it checks: the build number, the executable the
// lister looks at, and the lister's words.

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>
#include <vector>

#include "install/application_bundle_verifier.h"
#include "install/bundle_verifier_fakes.h"

namespace lw {
namespace {

using test::BundleVerifierFixture;
using test::exitedWith;
using test::VerificationOutcome;
using Case = UpdateInstallError;

class BundleValuesTest : public BundleVerifierFixture {
 protected:
  // The build read from CFBundleVersion given as this element, or the failure.
  VerificationOutcome buildFrom(std::string_view element, bool binary) {
    info.set("CFBundleVersion", std::string(element));
    test::writeFile(bundle + "/Contents/Info.plist", binary ? info.binary() : info.xml());
    expected.build.reset();
    return verify();
  }
  VerificationOutcome withBuild(std::int64_t build) {
    VerifiedApplicationIdentity value = identity();
    value.build = build;
    return value;
  }
};

TEST_F(BundleValuesTest, CFBundleVersionIsADecimalIntegerAsTextOrNumber) {
  struct Row {
    const char* element;
    std::optional<std::int64_t> build;  // none: invalidApplicationBundle
  };
  const std::vector<Row> rows = {
      {"<integer>42</integer>", 42},
      {"<string>42</string>", 42},
      {"<string>+42</string>", 42},
      {"<string>0042</string>", 42},
      {"<string>-5</string>", -5},
      {"<integer>-5</integer>", -5},
      {"<string>0</string>", 0},
      {"<string>9223372036854775807</string>", INT64_MAX},
      {"<string>-9223372036854775808</string>", INT64_MIN},
      {"<integer>-9223372036854775808</integer>", INT64_MIN},
      {"<string>9223372036854775808</string>", std::nullopt},
      {"<string>-9223372036854775809</string>", std::nullopt},
      {"<string>99999999999999999999999</string>", std::nullopt},
      {"<integer>9223372036854775808</integer>", std::nullopt},
      {"<integer>18446744073709551615</integer>", std::nullopt},
      {"<string>1.2</string>", std::nullopt},
      {"<string>42x</string>", std::nullopt},
      {"<string> 42</string>", std::nullopt},
      {"<string>42 </string>", std::nullopt},
      {"<string></string>", std::nullopt},
      {"<string>+</string>", std::nullopt},
      {"<string>-</string>", std::nullopt},
      {"<string>+-4</string>", std::nullopt},
      {"<string>0x10</string>", std::nullopt},
      {"<string>\xD9\xA4\xD9\xA2</string>", std::nullopt},  // Arabic-Indic digits 42
      {"<real>42</real>", std::nullopt},
      {"<true/>", std::nullopt},
      {"<array><string>42</string></array>", std::nullopt},
  };
  for (bool binary : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(binary ? "binary " : "XML ") + row.element);
      const VerificationOutcome expectedOutcome =
          row.build ? withBuild(*row.build) : VerificationOutcome(Case::invalidApplicationBundle);
      EXPECT_EQ(buildFrom(row.element, binary), expectedOutcome);
    }
  }
}

TEST_F(BundleValuesTest, ANegativeIntegerNodeIsReadAsNegative) {
  // libplist keeps integers as 64 unsigned bits; a node made from -5 holds its two's
  // complement.
  plist_t root = plist_new_dict();
  for (const auto& [key, value] :
       {std::pair{"CFBundleIdentifier", test::appIdentifier},
        std::pair{"CFBundleShortVersionString", std::string(test::bundleVersion)},
        std::pair{"CFBundlePackageType", std::string("APPL")}})
    plist_dict_set_item(root, key, plist_new_string(value.c_str()));
  plist_dict_set_item(root, "CFBundleVersion", plist_new_uint(static_cast<std::uint64_t>(-5)));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  ASSERT_NE(bytes, nullptr);
  test::writeFile(bundle + "/Contents/Info.plist", std::string(bytes, length));
  plist_to_bin_free(bytes);
  expected.build = -5;
  EXPECT_EQ(verify(), withBuild(-5));
}

TEST_F(BundleValuesTest, ABinaryInfoPlistReadsLikeTheXMLOne) {
  test::writeFile(bundle + "/Contents/Info.plist", info.binary());
  EXPECT_EQ(verify(), VerificationOutcome(identity()));
}

TEST_F(BundleValuesTest, TheListerLooksAtTheExecutableThePropertyListNames) {
  struct Row {
    const char* name;
    std::optional<std::string> element;  // CFBundleExecutable; none: absent
    std::string executable;              // below Contents/MacOS/
  };
  const std::vector<Row> rows = {
      {"named", "<string>LumenweaverHelper</string>", "LumenweaverHelper"},
      {"absent", std::nullopt, "Lumenweaver"},
      {"not text", "<integer>7</integer>", "Lumenweaver"},
      {"used unchanged", "<string>../Resources/x y</string>", "../Resources/x y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runner.runs.clear();
    if (row.element) {
      info.set("CFBundleExecutable", std::string(*row.element));
    } else {
      info.remove("CFBundleExecutable");
    }
    writeInfo(info);
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    test::writeFile(bundle + "/Contents/MacOS/" + row.executable, "executable", 0700);
    EXPECT_EQ(verify(), VerificationOutcome(identity()));
    ASSERT_FALSE(runner.runs.empty());
    EXPECT_EQ(runner.runs[0].arguments,
              (std::vector<std::string>{"-archs", bundle + "/Contents/MacOS/" + row.executable}));
  }
}

TEST_F(BundleValuesTest, TheListerMustNameBothArchitecturesAsWords) {
  struct Row {
    std::string output;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"x86_64 arm64\n", true},
      {"arm64 x86_64", true},
      {"i386 x86_64 arm64\n", true},
      {"\t x86_64\n\narm64  \r\n", true},
      {"x86_64\xC2\xA0"
       "arm64",
       true},  // no-break space is white space
      {"x86_64 arm64 arm64", true},
      {"arm64\n", false},
      {"x86_64\n", false},
      {"x86_64 arm64e\n", false},
      {"x86_64h arm64\n", false},
      {"x86_64,arm64", false},
      {"X86_64 ARM64", false},
      {"", false},
      {"x86_64 arm64 \xFF", false},                // not UTF-8: counts as empty
      {std::string("x86_64 arm64\0", 13), false},  // NUL is no white space
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    runner.lipo.outcome = exitedWith(0, row.output);
    EXPECT_EQ(verify(), row.passes ? VerificationOutcome(identity())
                                   : VerificationOutcome(Case::unsupportedArchitecture));
  }
}

}  // namespace
}  // namespace lw
