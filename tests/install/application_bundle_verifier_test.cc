#include "install/application_bundle_verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "install/bundle_verifier_fakes.h"

namespace lw {
namespace {

using test::BundleVerifierFixture;
using test::exitedWith;
using test::FakeCodeSigning;
using test::VerificationOutcome;
using Case = UpdateInstallError;
using Service = FakeCodeSigning::Service;
using Answer = FakeCodeSigning::Answer;

constexpr std::uint32_t validityFlags = 0x11;
constexpr std::uint32_t informationFlags = 0x2;

const std::string requirementForTeam =
    "anchor apple generic and identifier \"com.lumenweaver.desktop\" and certificate "
    "1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
    "\"TEAMID1234\"";

class ApplicationBundleVerifierTest : public BundleVerifierFixture {};

TEST_F(ApplicationBundleVerifierTest, RunsEachServiceAndToolWithItsExactInputs) {
  EXPECT_EQ(verify(), VerificationOutcome(identity()));

  const std::vector<FakeCodeSigning::Call> calls = {
      {Service::createStaticCode, 0},
      {Service::checkValidity, validityFlags, false},
      {Service::copySigningInformation, informationFlags},
      {Service::createRequirement, 0},
      {Service::checkValidity, validityFlags, true},
  };
  EXPECT_EQ(codeSigning.calls, calls);
  EXPECT_EQ(codeSigning.bundlePath, bundle);
  EXPECT_EQ(codeSigning.requirementText, requirementForTeam);

  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(runner.runs[0].path, runner.lipoPath);
  EXPECT_EQ(runner.runs[0].arguments,
            (std::vector<std::string>{"-archs", bundle + "/Contents/MacOS/Lumenweaver"}));
  EXPECT_EQ(runner.runs[1].path, runner.spctlPath);
  EXPECT_EQ(runner.runs[1].arguments,
            (std::vector<std::string>{"--assess", "--type", "execute", "--verbose=2", bundle}));
  for (const auto& run : runner.runs) {
    EXPECT_EQ(run.outputLimit, 1'048'576u);
    EXPECT_EQ(run.environment, SystemTools::toolEnvironment());
  }
}

TEST_F(ApplicationBundleVerifierTest, WorksOnTheLexicalFormOfThePath) {
  // "/./" and a trailing "/" name the same bundle; every service and tool gets the
  // one form.
  EXPECT_EQ(verify(directory.path() + "/./x/../Lumenweaver.app/"), VerificationOutcome(identity()));
  EXPECT_EQ(codeSigning.bundlePath, bundle);
  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(runner.runs[1].arguments.back(), bundle);
}

TEST_F(ApplicationBundleVerifierTest, TheInstalledApplicationNeedsOnlyASignatureWithATeam) {
  info.set("CFBundleShortVersionString", test::plistString("1.0"))
      .set("CFBundleVersion", test::plistString("-7"));
  writeInfo(info);
  expected.version.reset();
  expected.build.reset();
  expected.teamIdentifier.reset();
  expected.assessWithGatekeeper = false;
  codeSigning.information = SigningInformation{"OTHERTEAM9"};
  runner.spctl.outcome = exitedWith(3);

  EXPECT_EQ(verify(), VerificationOutcome(VerifiedApplicationIdentity{test::appIdentifier, "1.0",
                                                                      -7, "OTHERTEAM9"}));
  // The requirement names the team the signature carries.
  EXPECT_NE(codeSigning.requirementText.find("leaf[subject.OU] = \"OTHERTEAM9\""),
            std::string::npos);
  EXPECT_FALSE(runner.ran(runner.spctlPath)) << "Gatekeeper must not run when not asked";
}

// Every check of the failure table, each row breaking exactly one thing of a bundle
// that otherwise passes. `signatureChecked` and `toolsRun` say how far it got.
TEST_F(ApplicationBundleVerifierTest, EachFailingCheckEndsTheVerificationWithItsCase) {
  struct Row {
    const char* name;
    std::function<void(ApplicationBundleVerifierTest&)> breakIt;
    VerificationOutcome expected;
    bool signatureChecked = false;
    std::size_t toolsRun = 0;
  };
  using T = ApplicationBundleVerifierTest;
  const auto movedTo = [](const char* name) {
    return [name](T& t) {
      const std::string to = t.directory / name;
      ASSERT_EQ(::rename(t.bundle.c_str(), to.c_str()), 0);
      t.bundle = to;
    };
  };
  const auto editInfo = [](std::function<void(test::InfoPlist&)> edit) {
    return [edit](T& t) {
      edit(t.info);
      t.writeInfo(t.info);
    };
  };
  const auto infoFile = [](std::function<void(const std::string&)> replace) {
    return [replace](T& t) {
      const std::string path = t.bundle + "/Contents/Info.plist";
      ASSERT_EQ(::unlink(path.c_str()), 0);
      replace(path);
    };
  };
  const auto service = [](std::size_t call, Answer answer) {
    return [=](T& t) {
      t.codeSigning.answeringCall = call;
      t.codeSigning.answer = answer;
    };
  };
  const auto team = [](std::optional<SigningInformation> information) {
    return [=](T& t) { t.codeSigning.information = information; };
  };
  const auto lipo = [](ProcessOutcome outcome) {
    return [=](T& t) { t.runner.lipo.outcome = outcome; };
  };
  const auto spctl = [](ProcessOutcome outcome) {
    return [=](T& t) { t.runner.spctl.outcome = outcome; };
  };
  const auto executableMode = [](mode_t mode) {
    return [=](T& t) {
      ASSERT_EQ(::chmod((t.bundle + "/Contents/MacOS/Lumenweaver").c_str(), mode), 0);
    };
  };
  ProcessOutcome killed;
  killed.ending = ProcessOutcome::Ending::killedBySignal;
  killed.signalNumber = 9;
  ProcessOutcome overLimit = exitedWith(0, "x86_64 arm64");
  overLimit.outputExceededLimit = true;

  const std::vector<Row> rows = {
      // 1: form
      {"extension .App", movedTo("Lumenweaver.App"), Case::invalidApplicationBundle},
      {"no extension", movedTo("Lumenweaver"), Case::invalidApplicationBundle},
      {"hidden name .app", movedTo(".app"), Case::invalidApplicationBundle},
      {"relative path", [](T& t) { t.bundle = "Lumenweaver.app"; }, Case::invalidApplicationBundle},
      // 2: kind
      {"symbolic link to a valid bundle",
       [](T& t) {
         const std::string link = t.directory / "Link.app";
         ASSERT_EQ(::symlink(t.bundle.c_str(), link.c_str()), 0);
         t.bundle = link;
       },
       Case::invalidApplicationBundle},
      {"a file, not a directory",
       [](T& t) {
         t.bundle = t.directory / "File.app";
         test::writeFile(t.bundle, "");
       },
       Case::invalidApplicationBundle},
      {"nothing there", [](T& t) { t.bundle = t.directory / "Missing.app"; }, ENOENT},
      {"attributes unreadable",
       [](T& t) { t.bundle = t.directory / "Lumenweaver.app/Contents/Info.plist/x.app"; }, ENOTDIR},
      // 3: property list
      {"no Info.plist", infoFile([](const std::string&) {}), Case::invalidApplicationBundle},
      {"Info.plist unparsable",
       infoFile([](const std::string& p) { test::writeFile(p, "<plist"); }),
       Case::invalidApplicationBundle},
      {"Info.plist root is an array", infoFile([](const std::string& p) {
         test::writeFile(p, "<plist version=\"1.0\"><array/></plist>");
       }),
       Case::invalidApplicationBundle},
      {"Info.plist is a link to a valid one", infoFile([](const std::string& p) {
         test::writeFile(
             p + ".real",
             test::InfoPlist::release(test::appIdentifier, test::bundleVersion, "317").xml());
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }),
       Case::invalidApplicationBundle},
      {"Info.plist is a FIFO",
       infoFile([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       Case::invalidApplicationBundle},
      {"Info.plist over 1 MiB", infoFile([](const std::string& p) {
         std::string bytes =
             test::InfoPlist::release(test::appIdentifier, test::bundleVersion, "317").xml();
         bytes.resize(1'048'577, '\n');
         test::writeFile(p, bytes);
       }),
       Case::invalidApplicationBundle},
      // 4: keys
      {"no CFBundleIdentifier", editInfo([](auto& i) { i.remove("CFBundleIdentifier"); }),
       Case::invalidApplicationBundle},
      {"CFBundleIdentifier not text",
       editInfo([](auto& i) { i.set("CFBundleIdentifier", "<array/>"); }),
       Case::invalidApplicationBundle},
      {"no CFBundleShortVersionString",
       editInfo([](auto& i) { i.remove("CFBundleShortVersionString"); }),
       Case::invalidApplicationBundle},
      {"CFBundleShortVersionString not text",
       editInfo([](auto& i) { i.set("CFBundleShortVersionString", "<real>2.4</real>"); }),
       Case::invalidApplicationBundle},
      {"no CFBundleVersion", editInfo([](auto& i) { i.remove("CFBundleVersion"); }),
       Case::invalidApplicationBundle},
      {"CFBundleVersion a boolean", editInfo([](auto& i) { i.set("CFBundleVersion", "<true/>"); }),
       Case::invalidApplicationBundle},
      {"CFBundleVersion not decimal",
       editInfo([](auto& i) { i.set("CFBundleVersion", test::plistString("317b")); }),
       Case::invalidApplicationBundle},
      {"no CFBundlePackageType", editInfo([](auto& i) { i.remove("CFBundlePackageType"); }),
       Case::invalidApplicationBundle},
      {"CFBundlePackageType not text",
       editInfo([](auto& i) { i.set("CFBundlePackageType", "<integer>1</integer>"); }),
       Case::invalidApplicationBundle},
      {"a framework (FMWK), all else right",
       editInfo([](auto& i) { i.set("CFBundlePackageType", test::plistString("FMWK")); }),
       Case::invalidApplicationBundle},
      {"package type in lower case",
       editInfo([](auto& i) { i.set("CFBundlePackageType", test::plistString("appl")); }),
       Case::invalidApplicationBundle},
      // 5: identity, before any signature service
      {"another identifier, and another version too", editInfo([](auto& i) {
         i.set("CFBundleIdentifier", test::plistString("com.example.other"))
             .set("CFBundleShortVersionString", test::plistString("9"));
       }),
       Case::wrongApplicationIdentity},
      {"identifier differing in case", editInfo([](auto& i) {
         i.set("CFBundleIdentifier", test::plistString("com.Lumenweaver.desktop"));
       }),
       Case::wrongApplicationIdentity},
      {"another version",
       editInfo([](auto& i) { i.set("CFBundleShortVersionString", test::plistString("2.4.1")); }),
       Case::wrongReleaseVersion},
      {"version with a trailing space",
       editInfo([](auto& i) { i.set("CFBundleShortVersionString", test::plistString("2.4.0 ")); }),
       Case::wrongReleaseVersion},
      {"another build",
       editInfo([](auto& i) { i.set("CFBundleVersion", test::plistString("318")); }),
       Case::wrongReleaseVersion},
      // 6: signature; every failure of a service, in each of its forms
      {"static code: failing status", service(0, Answer::failingStatus), Case::invalidCodeSignature,
       true},
      {"static code: no object", service(0, Answer::successWithoutObject),
       Case::invalidCodeSignature, true},
      {"first validity check fails", service(1, Answer::failingStatus), Case::invalidCodeSignature,
       true},
      {"signing information: failing status", service(2, Answer::failingStatus),
       Case::invalidCodeSignature, true},
      {"signing information: none", service(2, Answer::successWithoutObject),
       Case::invalidCodeSignature, true},
      {"no team identifier", team(SigningInformation{}), Case::invalidCodeSignature, true},
      {"empty team identifier", team(SigningInformation{""}), Case::invalidCodeSignature, true},
      {"another signing team", team(SigningInformation{"OTHERTEAM9"}), Case::wrongSigningTeam,
       true},
      {"requirement: failing status", service(3, Answer::failingStatus), Case::invalidCodeSignature,
       true},
      {"requirement: no object", service(3, Answer::successWithoutObject),
       Case::invalidCodeSignature, true},
      {"requirement not met", service(4, Answer::failingStatus), Case::invalidCodeSignature, true},
      // 7: a main executable the owner can run, before the lister is asked
      {"main executable not executable by its owner", executableMode(0644),
       Case::invalidApplicationBundle, true},
      {"main executable executable by group and others only", executableMode(0011),
       Case::invalidApplicationBundle, true},
      {"main executable missing",
       [](T& t) { ASSERT_EQ(::unlink((t.bundle + "/Contents/MacOS/Lumenweaver").c_str()), 0); },
       Case::invalidApplicationBundle, true},
      {"main executable a link to an executable",
       [](T& t) {
         const std::string executable = t.bundle + "/Contents/MacOS/Lumenweaver";
         ASSERT_EQ(::unlink(executable.c_str()), 0);
         ASSERT_EQ(::symlink("/bin/sh", executable.c_str()), 0);
       },
       Case::invalidApplicationBundle, true},
      {"main executable a directory",
       [](T& t) {
         const std::string executable = t.bundle + "/Contents/MacOS/Lumenweaver";
         ASSERT_EQ(::unlink(executable.c_str()), 0);
         ASSERT_EQ(::mkdir(executable.c_str(), 0755), 0);
       },
       Case::invalidApplicationBundle, true},
      // 7: architectures; the runner's error unchanged
      {"lister exits 1", lipo(exitedWith(1, "x86_64 arm64")), Case::invalidApplicationBundle, true,
       1},
      {"lister killed", lipo(killed), Case::invalidApplicationBundle, true, 1},
      {"lister over its output limit", lipo(overLimit), Case::invalidApplicationBundle, true, 1},
      {"lister cannot start", [](T& t) { t.runner.lipo.failsToStart = true; }, ENOENT, true, 1},
      {"arm64 missing", lipo(exitedWith(0, "x86_64\n")), Case::unsupportedArchitecture, true, 1},
      {"x86_64 missing", lipo(exitedWith(0, "arm64\n")), Case::unsupportedArchitecture, true, 1},
      // 8: Gatekeeper; every failure of the run is a rejection
      {"assessment exits 3", spctl(exitedWith(3)), Case::gatekeeperRejected, true, 2},
      {"assessment exits 1", spctl(exitedWith(1)), Case::gatekeeperRejected, true, 2},
      {"assessment killed", spctl(killed), Case::gatekeeperRejected, true, 2},
      {"assessment over its output limit", spctl(overLimit), Case::gatekeeperRejected, true, 2},
      {"assessment cannot start", [](T& t) { t.runner.spctl.failsToStart = true; },
       Case::gatekeeperRejected, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ApplicationBundleVerifierTest& t = *this;
    t.codeSigning = FakeCodeSigning();
    t.runner.runs.clear();
    t.runner.lipo = {exitedWith(0, "x86_64 arm64\n")};
    t.runner.spctl = {exitedWith(0)};
    t.info = test::InfoPlist::release(test::appIdentifier, test::bundleVersion, "317");
    std::filesystem::remove_all(t.directory.path());
    ASSERT_EQ(::mkdir(t.directory.path().c_str(), 0700), 0);
    t.bundle = t.directory / "Lumenweaver.app";
    writeBundle(t.bundle, t.info.xml());

    row.breakIt(t);
    EXPECT_EQ(verify(), row.expected);
    EXPECT_EQ(!codeSigning.calls.empty(), row.signatureChecked) << "signature services ran";
    EXPECT_EQ(runner.runs.size(), row.toolsRun) << "tools run";
    EXPECT_EQ(FakeCodeSigning::liveObjects, 0) << "code-signing objects released";
  }
}

}  // namespace
}  // namespace lw
