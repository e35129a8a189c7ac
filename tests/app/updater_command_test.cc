#include "app/updater_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/apply_install_line.h"

namespace lw {
namespace {

Arguments checkLine() {
  return {"check-and-stage",   "--feed-url",        "https://updates.example.test/feed.json",
          "--public-key",      "KEY",               "--app-identifier",
          "com.lumenweaver.desktop", "--current-version", "2.3.0",
          "--current-build",   "300",               "--staging-directory",
          "/var/stage"};
}

Arguments signLine() {
  return {"sign-manifest", "--private-key-file", "/keys/signing.key", "--app-identifier",
          "com.lumenweaver.desktop", "--version", "2.4.0", "--build", "317",
          "--minimum-system-version", "13.0", "--artifact-url",
          "https://updates.example.test/LumenweaverUpdate.zip", "--artifact-file",
          "/release/LumenweaverUpdate.zip", "--output", "/release/manifest.json"};
}

Arguments prepareLine() {
  return {"prepare-install", "--public-key", "KEY", "--app-identifier",
          "com.lumenweaver.desktop", "--current-version", "2.3.0", "--current-build", "300",
          "--staged-directory", "/stage/2.4.0-317-X", "--installed-app",
          "/Applications/Lumenweaver.app"};
}

Arguments applyLine() {
  return test::applyInstallLine({.publicKey = "KEY",
                                 .stagedDirectory = "/stage/2.4.0-317-X",
                                 .preparationDirectory = "/stage/2.4.0-317-X/InstallPreparation-Y",
                                 .installedApp = "/Applications/Lumenweaver.app",
                                 .parentPid = "4242",
                                 .resultFile = "/stage/last-install-result.json"});
}

// Replaces the value of option `name` (the first occurrence).
Arguments with(Arguments line, const std::string& name, const std::string& value) {
  for (std::size_t i = 1; i + 1 < line.size(); i += 2)
    if (line[i] == name) {
      line[i + 1] = value;
      return line;
    }
  ADD_FAILURE() << "no option " << name;
  return line;
}

Arguments appended(Arguments line, std::initializer_list<std::string> extra) {
  line.insert(line.end(), extra);
  return line;
}

using Parser = std::function<void(const Arguments&)>;

struct Parsers {
  const char* name;
  Arguments (*line)();
  Parser parse;
  const char* buildOption;
};

const Parsers allParsers[] = {
    {"check-and-stage", checkLine, [](const Arguments& a) { UpdaterCommand::parse(a); },
     "--current-build"},
    {"sign-manifest", signLine, [](const Arguments& a) { ManifestSigningCommand::parse(a); },
     "--build"},
    {"prepare-install", prepareLine, [](const Arguments& a) { PrepareInstallCommand::parse(a); },
     "--current-build"},
    {"apply-install", applyLine, [](const Arguments& a) { ApplyInstallCommand::parse(a); },
     "--current-build"},
};

bool accepted(const Parser& parse, const Arguments& line) {
  try {
    parse(line);
    return true;
  } catch (const CaseError<UpdaterCommandError>& error) {
    EXPECT_EQ(error.errorCase(), UpdaterCommandError::invalidArguments);
    return false;
  }
}

TEST(CommandLine, EveryCommandAcceptsItsLineAndRefusesDamagedOnes) {
  for (const auto& p : allParsers) {
    SCOPED_TRACE(p.name);
    Arguments good = p.line();
    EXPECT_TRUE(accepted(p.parse, good));

    // Options in reverse order are still the same command line.
    Arguments reversed{good[0]};
    for (int i = static_cast<int>(good.size()) - 2; i >= 1; i -= 2) {
      reversed.push_back(good[static_cast<std::size_t>(i)]);
      reversed.push_back(good[static_cast<std::size_t>(i) + 1]);
    }
    EXPECT_TRUE(accepted(p.parse, reversed));

    Arguments noOptions{good[0]};
    Arguments missingValue(good.begin(), good.end() - 1);
    Arguments missingOption(good.begin(), good.end() - 2);
    Arguments strayValue = appended(good, {"stray"});
    Arguments unknownOption = appended(good, {"--unknown", "x"});
    Arguments bareDashes = appended(good, {"--", "x"});
    Arguments capitalWord = good;
    capitalWord[0][0] = static_cast<char>(std::toupper(capitalWord[0][0]));
    for (const Arguments& bad : {noOptions, missingValue, missingOption, strayValue,
                                 unknownOption, bareDashes, capitalWord, Arguments{}})
      EXPECT_FALSE(accepted(p.parse, bad));

    // A path option given relative is refused; every command has one as its last value.
    Arguments relative = good;
    relative.back() = "relative/path";
    EXPECT_FALSE(accepted(p.parse, relative));
  }
}

TEST(CommandLine, BuildNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"1", 1},          {"+7", 7},   {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}}, {"0", {}},   {"-3", {}},  {"-0", {}},
      {"1.0", {}},       {" 7", {}},  {"7 ", {}}, {"", {}},     {"+", {}},
      {"0x10", {}},      {"7a", {}},  {"+-7", {}}, {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& p : allParsers) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(accepted(p.parse, with(p.line(), p.buildOption, c.text)), c.value.has_value());
    }
    if (c.value) {
      EXPECT_EQ(UpdaterCommand::parse(with(checkLine(), "--current-build", c.text)).installed.build,
                *c.value);
      EXPECT_EQ(ManifestSigningCommand::parse(with(signLine(), "--build", c.text)).build,
                *c.value);
    }
  }
}

TEST(CommandLine, ParentProcessIdentifiers) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"2", 2}, {"+2", 2}, {"2147483647", INT32_MAX}, {"1", {}}, {"0", {}},
      {"-5", {}}, {"2147483648", {}}, {"", {}}, {"4242 ", {}},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    Arguments line = with(applyLine(), "--parent-pid", text);
    if (value) {
      EXPECT_EQ(ApplyInstallCommand::parse(line).parentProcessIdentifier, *value);
    } else {
      EXPECT_FALSE(accepted([](const Arguments& a) { ApplyInstallCommand::parse(a); }, line));
    }
  }
}

TEST(CommandLine, CheckAndStageLetsTheLastRepeatWinOthersRefuseRepeats) {
  UpdaterCommand command = UpdaterCommand::parse(
      appended(checkLine(), {"--feed-url", "https://mirror.example.test/feed.json"}));
  EXPECT_EQ(command.feedURL.text, "https://mirror.example.test/feed.json");

  // A repeat cannot smuggle in a seventh, unknown option.
  EXPECT_FALSE(accepted([](const Arguments& a) { UpdaterCommand::parse(a); },
                        appended(checkLine(), {"--feed-url", "x", "--other", "y"})));

  for (const auto& p : allParsers) {
    if (std::string(p.name) == "check-and-stage") continue;
    SCOPED_TRACE(p.name);
    Arguments line = p.line();
    EXPECT_FALSE(accepted(p.parse, appended(line, {line[1], line[2]})));  // same value twice
  }
}

TEST(CommandLine, ValuesTakenAsIsOrRequiredNonEmpty) {
  // A value may itself begin with "--"; the next option starts two elements later.
  EXPECT_EQ(UpdaterCommand::parse(with(checkLine(), "--public-key", "--feed-url")).installed.publicKeyBase64,
            "--feed-url");
  // Empty key and version pass here; the verifier refuses them later.
  EXPECT_TRUE(accepted(allParsers[0].parse, with(checkLine(), "--public-key", "")));
  EXPECT_TRUE(accepted(allParsers[0].parse, with(checkLine(), "--current-version", "")));
  for (const auto& p : allParsers) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(accepted(p.parse, with(p.line(), "--app-identifier", "")));
  }
  EXPECT_FALSE(accepted(allParsers[0].parse, with(checkLine(), "--feed-url", "")));
  EXPECT_FALSE(accepted(allParsers[0].parse, with(checkLine(), "--feed-url", "https://exa mple")));
  EXPECT_FALSE(accepted(allParsers[1].parse, with(signLine(), "--artifact-url", "%zz")));
  // A URL reference needs no scheme here; the HTTPS rules come later.
  EXPECT_TRUE(accepted(allParsers[0].parse, with(checkLine(), "--feed-url", "feed.json")));
}

TEST(CommandLine, PathsMustBeUTF8) {
  // Each path option with "?" replaced: by bytes that are not UTF-8 the line is refused,
  // by an accented letter it is accepted, so the refusal is the encoding's alone. The
  // apply-install values keep their locations related ("x/?/.." standardizes to "x").
  struct Case {
    const Parsers& parser;
    const char* option;
    const char* value;
  };
  const Case cases[] = {
      {allParsers[0], "--staging-directory", "/var/st?ge"},
      {allParsers[1], "--private-key-file", "/keys/?.key"},
      {allParsers[1], "--artifact-file", "/release/?.zip"},
      {allParsers[1], "--output", "/release/?manifest.json"},
      {allParsers[2], "--staged-directory", "/stage/2.4.0-317-?"},
      {allParsers[2], "--installed-app", "/Applications/?.app"},
      {allParsers[3], "--staged-directory", "/stage/?/../2.4.0-317-X"},
      {allParsers[3], "--preparation-directory", "/stage/2.4.0-317-X/InstallPreparation-?"},
      {allParsers[3], "--installed-app", "/Applications/?.app"},
      {allParsers[3], "--result-file", "/stage/?/../last-install-result.json"},
  };
  const char* const notUTF8[] = {
      "\xff",          // never a UTF-8 byte
      "\x80",          // a continuation byte alone
      "\xe2\x82",      // a sequence cut short
      "\xc0\xaf",      // "/" in an overlong form
      "\xed\xa0\x80",  // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
  };
  const auto replaced = [](std::string value, const char* bytes) {
    return value.replace(value.find('?'), 1, bytes);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser.name) + " " + c.option);
    EXPECT_TRUE(accepted(c.parser.parse, with(c.parser.line(), c.option, replaced(c.value, "\xc3\xa9"))));
    for (const char* bytes : notUTF8)
      EXPECT_FALSE(accepted(c.parser.parse, with(c.parser.line(), c.option, replaced(c.value, bytes))));
  }
}

TEST(CommandLine, ApplyInstallLocationsMustRelate) {
  struct Case {
    const char* staged;
    const char* preparation;
    const char* result;
    bool accepted;
  };
  const Case cases[] = {
      {"/stage/u", "/stage/u/P", "/stage/last-install-result.json", true},
      {"/stage/./u/", "/stage/u/../u/P", "/stage//last-install-result.json", true},
      {"/stage/x/../u", "/stage/u/P/", "/stage/./last-install-result.json", true},
      {"/stage/u", "/stage/u/a/P", "/stage/last-install-result.json", false},  // grandchild
      {"/stage/u", "/stage/P", "/stage/last-install-result.json", false},      // sibling
      {"/stage/u", "/stage/u", "/stage/last-install-result.json", false},      // itself
      {"/stage/u", "/stage/u/P", "/stage/u/last-install-result.json", false},  // inside staged
      {"/stage/u", "/stage/u/P", "/other/last-install-result.json", false},
      {"/stage/u", "/stage/u/P", "/stage/result.json", false},
      {"/stage/u", "/stage/u/P", "/stage/Last-Install-Result.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.staged) + " " + c.preparation + " " + c.result);
    Arguments line = with(with(with(applyLine(), "--staged-directory", c.staged),
                               "--preparation-directory", c.preparation),
                          "--result-file", c.result);
    EXPECT_EQ(accepted(allParsers[3].parse, line), c.accepted);
  }
  ApplyInstallCommand command = ApplyInstallCommand::parse(
      with(with(with(applyLine(), "--staged-directory", "/stage/./u/"), "--preparation-directory",
                "/stage/u/P/"),
           "--result-file", "/stage//last-install-result.json"));
  EXPECT_EQ(command.stagedDirectory, "/stage/u");
  EXPECT_EQ(command.preparationDirectory, "/stage/u/P");
  EXPECT_EQ(command.resultFile, "/stage/last-install-result.json");
  EXPECT_EQ(command.installedApplication, "/Applications/Lumenweaver.app");
}

TEST(CommandLine, RecordsHoldTheValues) {
  UpdaterCommand check = UpdaterCommand::parse(checkLine());
  EXPECT_EQ(check.stagingDirectory, "/var/stage");
  EXPECT_EQ(check.installed.applicationIdentifier, "com.lumenweaver.desktop");
  EXPECT_EQ(check.installed.version, "2.3.0");
  EXPECT_EQ(check.installed.build, 300);

  ManifestSigningCommand sign = ManifestSigningCommand::parse(signLine());
  EXPECT_EQ(sign.privateKeyFile, "/keys/signing.key");
  EXPECT_EQ(sign.minimumSystemVersion, "13.0");
  EXPECT_EQ(sign.artifactURL.text, "https://updates.example.test/LumenweaverUpdate.zip");
  EXPECT_EQ(sign.artifactFile, "/release/LumenweaverUpdate.zip");
  EXPECT_EQ(sign.outputFile, "/release/manifest.json");

  PrepareInstallCommand prepare = PrepareInstallCommand::parse(prepareLine());
  EXPECT_EQ(prepare.stagedDirectory, "/stage/2.4.0-317-X");
  EXPECT_EQ(prepare.installedApplication, "/Applications/Lumenweaver.app");
}

// Each path option written with a "link/.." detour, "." and empty components and a
// trailing "/" reaches its record only in standardized form, the one form every later
// step compares and uses. The kernel would take "link/.." to wherever the link leads.
TEST(CommandLine, EveryPathIsStandardizedWhereItIsParsed) {
  struct Case {
    const Parsers& parser;
    const char* option;
    const char* value;
    std::function<std::string(const Arguments&)> field;
    const char* expected;
  };
  const Case cases[] = {
      {allParsers[0], "--staging-directory", "/var/link/..//stage/./",
       [](const Arguments& a) { return UpdaterCommand::parse(a).stagingDirectory; },
       "/var/stage"},
      {allParsers[1], "--private-key-file", "/keys/link/../signing.key",
       [](const Arguments& a) { return ManifestSigningCommand::parse(a).privateKeyFile; },
       "/keys/signing.key"},
      {allParsers[1], "--artifact-file", "/release/./link/../LumenweaverUpdate.zip",
       [](const Arguments& a) { return ManifestSigningCommand::parse(a).artifactFile; },
       "/release/LumenweaverUpdate.zip"},
      {allParsers[1], "--output", "//release/link/../manifest.json/",
       [](const Arguments& a) { return ManifestSigningCommand::parse(a).outputFile; },
       "/release/manifest.json"},
      {allParsers[2], "--staged-directory", "/stage/link/../2.4.0-317-X/",
       [](const Arguments& a) { return PrepareInstallCommand::parse(a).stagedDirectory; },
       "/stage/2.4.0-317-X"},
      {allParsers[2], "--installed-app", "/Applications/link/../Lumenweaver.app",
       [](const Arguments& a) { return PrepareInstallCommand::parse(a).installedApplication; },
       "/Applications/Lumenweaver.app"},
      {allParsers[3], "--staged-directory", "/stage/link/../2.4.0-317-X/.",
       [](const Arguments& a) { return ApplyInstallCommand::parse(a).stagedDirectory; },
       "/stage/2.4.0-317-X"},
      {allParsers[3], "--preparation-directory",
       "/stage/2.4.0-317-X/link/../InstallPreparation-Y/",
       [](const Arguments& a) { return ApplyInstallCommand::parse(a).preparationDirectory; },
       "/stage/2.4.0-317-X/InstallPreparation-Y"},
      {allParsers[3], "--installed-app", "/Applications/link/../Lumenweaver.app",
       [](const Arguments& a) { return ApplyInstallCommand::parse(a).installedApplication; },
       "/Applications/Lumenweaver.app"},
      {allParsers[3], "--result-file", "/stage/link/..//last-install-result.json",
       [](const Arguments& a) { return ApplyInstallCommand::parse(a).resultFile; },
       "/stage/last-install-result.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser.name) + " " + c.option);
    EXPECT_EQ(c.field(with(c.parser.line(), c.option, c.value)), c.expected);
  }
}

}  // namespace
}  // namespace lw
