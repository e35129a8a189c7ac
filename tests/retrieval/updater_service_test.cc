#include "retrieval/curl_updater_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "security/update_security_error.h"
#include "support/fault_injecting_file_system.h"
#include "support/raised_case.h"
#include "support/temp_directory.h"
#include "support/test_https_server.h"

namespace lw {
namespace {

using test::bodyRoute;
using test::entriesOf;
using test::Framing;
using test::generatedBody;
using test::raisedCase;
using test::redirectRoute;
using test::Route;
using test::statusRoute;
using Case = UpdaterServiceError;
using namespace std::chrono_literals;

URL urlOf(const std::string& text) {
  std::optional<URL> url = URL::parse(text);
  if (!url) throw std::runtime_error("test URL does not parse: " + text);
  return *url;
}

Route generatedRoute(std::int64_t size, Framing framing) {
  Route route;
  route.generatedSize = size;
  route.framing = framing;
  return route;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class UpdaterServiceTest : public ::testing::Test {
 protected:
  std::string url(std::string_view path) { return tls.server.url(path); }
  std::string fetch(const std::string& text) { return service.fetchManifest(urlOf(text)); }
  std::string download(const std::string& text) {
    return service.downloadArtifact(urlOf(text), downloads.path());
  }
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    for (const auto& request : tls.server.requests()) paths.push_back(request.path);
    return paths;
  }

  test::TrustedTestServer tls;  // first: enters the private trust store
  PosixFileSystem fileSystem;
  test::TempDirectory downloads;
  CurlUpdaterService service{fileSystem};
};

// --- secure-URL rule -------------------------------------------------------------

TEST_F(UpdaterServiceTest, InsecureURLsAreRefusedBeforeAnyRequest) {
  const std::string authority = "127.0.0.1:" + std::to_string(tls.server.port());
  tls.server.route("/feed", bodyRoute("{}"));
  const std::vector<std::string> insecure = {
      "http://" + authority + "/feed",
      "ftp://" + authority + "/feed",
      "https:///feed",
      "https:/feed",
      "/feed",
      "https://user@" + authority + "/feed",
      "https://@" + authority + "/feed",
      "https://user:secret@" + authority + "/feed",
      "https://:secret@" + authority + "/feed",
      "https://" + authority + "/feed#section",
      "https://" + authority + "/feed#",
  };
  for (const std::string& text : insecure) {
    SCOPED_TRACE(text);
    std::optional<URL> parsed = URL::parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(isSecureRemoteURL(*parsed));
    EXPECT_EQ(raisedCase<Case>([&] { service.fetchManifest(*parsed); }), Case::insecureFeedURL);
    EXPECT_EQ(raisedCase<UpdateSecurityError>(
                  [&] { service.downloadArtifact(*parsed, downloads.path()); }),
              UpdateSecurityError::insecureArtifactURL);
  }
  EXPECT_EQ(tls.server.requestCount(), 0u);
  EXPECT_TRUE(entriesOf(downloads.path()).empty());
}

TEST_F(UpdaterServiceTest, SchemeInAnyCaseIsSecure) {
  tls.server.route("/feed", bodyRoute("manifest"));
  const std::string rest = url("/feed").substr(5);  // after "https"
  for (const std::string scheme : {"HTTPS", "Https", "hTTpS"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(fetch(scheme + rest), "manifest");
  }
}

// --- responses ---------------------------------------------------------------------

TEST_F(UpdaterServiceTest, EveryStatusButExactly200IsAnInvalidResponse) {
  const std::string insecureTarget = "http://127.0.0.1:" + std::to_string(tls.server.port()) + "/x";
  struct Answer {
    std::string name;
    Route route;
  };
  const std::vector<Answer> answers = {
      {"201", statusRoute(201, "body")},
      {"204", statusRoute(204)},
      {"206", statusRoute(206, "body")},
      {"304", statusRoute(304)},
      {"404", statusRoute(404, "not found")},
      {"500", statusRoute(500, "oops")},
      {"302 to http", redirectRoute(insecureTarget, 302)},
      {"302 without Location", statusRoute(302)},
      // 300 and 304 are not redirects of a GET even when they carry a Location.
      {"300 with Location", redirectRoute(url("/ok"), 300)},
      {"304 with Location", redirectRoute(url("/ok"), 304)},
  };
  tls.server.route("/ok", bodyRoute("fine"));
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    tls.server.route("/answer", answer.route);
    EXPECT_EQ(raisedCase<Case>([&] { fetch(url("/answer")); }), Case::invalidResponse);
    EXPECT_EQ(raisedCase<Case>([&] { download(url("/answer")); }), Case::invalidResponse);
    EXPECT_TRUE(entriesOf(downloads.path()).empty()) << "the refused body's file was left";
  }
  for (const std::string& path : requestedPaths()) EXPECT_EQ(path, "/answer");
}

TEST_F(UpdaterServiceTest, ManifestLimitIsExactlyOneMebibyteWithOrWithoutALength) {
  struct Size {
    std::int64_t bytes;
    Framing framing;
    bool accepted;
  };
  const std::vector<Size> sizes = {
      {maximumManifestBytes, Framing::contentLength, true},
      {maximumManifestBytes, Framing::chunked, true},
      {maximumManifestBytes + 1, Framing::contentLength, false},
      {maximumManifestBytes + 1, Framing::chunked, false},
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.bytes) +
                 (size.framing == Framing::chunked ? " chunked" : " with length"));
    tls.server.route("/feed", generatedRoute(size.bytes, size.framing));
    if (size.accepted) {
      EXPECT_EQ(fetch(url("/feed")), generatedBody(static_cast<std::size_t>(size.bytes)));
    } else {
      EXPECT_EQ(raisedCase<Case>([&] { fetch(url("/feed")); }), Case::manifestTooLarge);
    }
  }
}

TEST_F(UpdaterServiceTest, OversizedManifestIsRefusedWithoutWaitingForTheRest) {
  // Past the limit the server goes silent: only a client that stops reading at the
  // limit answers manifestTooLarge instead of timing out.
  Route endless = generatedRoute(64 * maximumManifestBytes, Framing::chunked);
  endless.stallAfterBytes = maximumManifestBytes + 4096;
  tls.server.route("/endless", endless);
  // A declared length alone is enough; its body never comes.
  Route declared = bodyRoute("{}");
  declared.declaredLength = 2 * maximumManifestBytes;
  tls.server.route("/declared", declared);

  CurlUpdaterService impatient(fileSystem, {.stall = 3s, .request = 3s, .transfer = 3s});
  EXPECT_EQ(raisedCase<Case>([&] { impatient.fetchManifest(urlOf(url("/endless"))); }),
            Case::manifestTooLarge);
  EXPECT_EQ(raisedCase<Case>([&] { impatient.fetchManifest(urlOf(url("/declared"))); }),
            Case::manifestTooLarge);
}

TEST_F(UpdaterServiceTest, EmptyManifestBodyIsReturnedAsEmpty) {
  tls.server.route("/empty", bodyRoute(""));
  tls.server.route("/empty-chunked", bodyRoute("", Framing::chunked));
  EXPECT_EQ(fetch(url("/empty")), "");
  EXPECT_EQ(fetch(url("/empty-chunked")), "");
}

TEST_F(UpdaterServiceTest, RequestsCarryOnlyTheAcceptHeader) {
  tls.server.route("/feed", bodyRoute("{}"));
  tls.server.route("/archive.zip", bodyRoute("PK"));
  fetch(url("/feed"));
  download(url("/archive.zip"));

  const auto requests = tls.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[1].accept, "application/zip");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    std::multiset<std::string> names;
    for (const auto& [name, value] : request.headers) {
      // The test server adds its connection details as pseudo-headers.
      if (name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0) continue;
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.insert(lower);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"accept", "host"}));
  }
}

// --- redirects ---------------------------------------------------------------------

TEST_F(UpdaterServiceTest, RedirectDecision) {
  const std::string port = std::to_string(tls.server.port());
  struct Redirect {
    std::string location;
    int status;
    bool followed;
  };
  const std::vector<Redirect> redirects = {
      {url("/target"), 302, true},
      {url("/target"), 301, true},
      {url("/target"), 303, true},
      {url("/target"), 307, true},
      {url("/target"), 308, true},
      {"/target", 302, true},                                // relative
      {url("/target") + "#part", 302, true},                 // fragments do not matter
      {"HTTPS://127.0.0.1:" + port + "/target", 302, true},  // scheme in capitals
      {"https://localhost:" + port + "/target", 302, true},  // another host
      {"http://127.0.0.1:" + port + "/target", 302, false},
      {"//user@127.0.0.1:" + port + "/target", 302, false},  // relative, with a user
      {"https://user@127.0.0.1:" + port + "/target", 302, false},
      {"https://user:pw@127.0.0.1:" + port + "/target", 302, false},
      {"https://:pw@127.0.0.1:" + port + "/target", 302, false},
      {"ftp://127.0.0.1:" + port + "/target", 302, false},
  };
  tls.server.route("/target", bodyRoute("arrived"));
  for (const Redirect& redirect : redirects) {
    SCOPED_TRACE(redirect.location);
    Route route = redirectRoute(redirect.location, redirect.status);
    route.body = "the redirect's own body";
    tls.server.route("/start", route);
    const std::size_t before = tls.server.requestCount();
    if (redirect.followed) {
      EXPECT_EQ(fetch(url("/start")), "arrived");
      const std::string path = download(url("/start"));
      EXPECT_EQ(test::readFile(path), "arrived");
      std::filesystem::remove(path);
    } else {
      EXPECT_EQ(raisedCase<Case>([&] { fetch(url("/start")); }), Case::invalidResponse);
      EXPECT_EQ(raisedCase<Case>([&] { download(url("/start")); }), Case::invalidResponse);
    }
    std::vector<std::string> paths = requestedPaths();
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
    if (redirect.followed) {
      EXPECT_EQ(paths, (std::vector<std::string>{"/start", "/target", "/start", "/target"}));
    } else {
      EXPECT_EQ(paths, (std::vector<std::string>{"/start", "/start"}));
    }
    EXPECT_TRUE(entriesOf(downloads.path()).empty());
  }
}

TEST_F(UpdaterServiceTest, AtMostSixteenRedirectsAreFollowed) {
  for (int hop = 0; hop < 17; ++hop)
    tls.server.route("/hop" + std::to_string(hop),
                     redirectRoute(url("/hop" + std::to_string(hop + 1))));
  tls.server.route("/hop17", bodyRoute("end"));
  tls.server.route("/loop", redirectRoute("/loop"));

  EXPECT_EQ(fetch(url("/hop1")), "end");              // 16 redirects
  EXPECT_THROW(fetch(url("/hop0")), TransportError);  // 17
  const std::size_t before = tls.server.requestCount();
  EXPECT_THROW(download(url("/loop")), TransportError);
  EXPECT_EQ(tls.server.requestCount() - before, 17u);
  EXPECT_TRUE(entriesOf(downloads.path()).empty());
}

// --- downloads ---------------------------------------------------------------------

TEST_F(UpdaterServiceTest, DownloadIsAPrivateFileWithExactlyTheServedBytes) {
  const std::string body = generatedBody(300'000);
  tls.server.route("/with-length.zip", bodyRoute(body));
  tls.server.route("/chunked.zip", bodyRoute(body, Framing::chunked));
  for (const std::string path : {"/with-length.zip", "/chunked.zip"}) {
    SCOPED_TRACE(path);
    const std::string file = download(url(path));
    EXPECT_EQ(std::filesystem::path(file).parent_path(), downloads.path());
    EXPECT_EQ(test::permissionsOf(file), 0600u);
    EXPECT_EQ(test::readFile(file), body);
    std::filesystem::remove(file);
  }
}

// The disk fills up halfway through the body: the platform's error, and no partial file.
TEST_F(UpdaterServiceTest, ADiskThatFillsUpFailsTheDownloadAndLeavesNoPartialFile) {
  tls.server.route("/archive.zip", bodyRoute(generatedBody(1 << 20)));
  test::FaultInjectingFileSystem faults{fileSystem};
  faults.failCall(test::FileOperation::write, 3, ENOSPC);
  CurlUpdaterService filling(faults);
  EXPECT_EQ(test::systemErrorOf(
                [&] { filling.downloadArtifact(urlOf(url("/archive.zip")), downloads.path()); }),
            ENOSPC);
  EXPECT_EQ(faults.faultsRaised(), 1);
  EXPECT_TRUE(entriesOf(downloads.path()).empty());
}

TEST_F(UpdaterServiceTest, DeclaredLengthAboveTheLimitIsRefused) {
  Route lying = bodyRoute("PK small");
  lying.declaredLength = ArtifactDownloadSizePolicy::maximumBytes + 1;
  tls.server.route("/lying.zip", lying);
  // Both a length and chunked framing: the body is small and complete, the claim not.
  Route both = bodyRoute("PK small", Framing::chunked);
  both.declaredLength = 10 * ArtifactDownloadSizePolicy::maximumBytes;
  tls.server.route("/both.zip", both);
  for (const std::string path : {"/lying.zip", "/both.zip"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(raisedCase<Case>([&] { download(url(path)); }), Case::artifactTooLarge);
    EXPECT_TRUE(entriesOf(downloads.path()).empty());
  }
}

TEST_F(UpdaterServiceTest, ArtifactOfExactlyTheLimitIsDownloaded_Slow) {
  tls.server.route("/max.zip",
                   generatedRoute(ArtifactDownloadSizePolicy::maximumBytes, Framing::chunked));
  const std::string file = download(url("/max.zip"));
  EXPECT_EQ(std::filesystem::file_size(file),
            static_cast<std::uintmax_t>(ArtifactDownloadSizePolicy::maximumBytes));
  EXPECT_EQ(test::permissionsOf(file), 0600u);
}

TEST_F(UpdaterServiceTest, ArtifactOneBytePastTheLimitIsCancelled_Slow) {
  // Chunked, so nothing is known before the bytes arrive: the running total decides.
  tls.server.route("/over.zip",
                   generatedRoute(ArtifactDownloadSizePolicy::maximumBytes + 1, Framing::chunked));
  tls.server.route(
      "/over-with-length.zip",
      generatedRoute(ArtifactDownloadSizePolicy::maximumBytes + 1, Framing::contentLength));
  for (const std::string path : {"/over.zip", "/over-with-length.zip"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(raisedCase<Case>([&] { download(url(path)); }), Case::artifactTooLarge);
    EXPECT_TRUE(entriesOf(downloads.path()).empty());
  }
}

// Fails reading the size of the downloaded file, the last step before it is handed over.
class UnreadableDownloads final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  NewFile createUniqueFile(const std::string& directory, std::string_view namePrefix,
                           std::uint32_t permissions) override {
    NewFile created = target_.createUniqueFile(directory, namePrefix, permissions);
    created.file = std::make_unique<UnmeasurableFile>(std::move(created.file));
    return created;
  }

 private:
  struct UnmeasurableFile final : ForwardingWritableFile {
    using ForwardingWritableFile::ForwardingWritableFile;
    FileStatus status() const override {
      throw std::system_error(EIO, std::generic_category(), "injected");
    }
  };
};

TEST_F(UpdaterServiceTest, FileSystemFailuresPassUnchangedAndLeaveNothing) {
  tls.server.route("/archive.zip", bodyRoute("PK"));

  UnreadableDownloads unreadable(fileSystem);
  CurlUpdaterService failingService(unreadable);
  try {
    failingService.downloadArtifact(urlOf(url("/archive.zip")), downloads.path());
    ADD_FAILURE() << "expected the injected error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
  EXPECT_TRUE(entriesOf(downloads.path()).empty());

  // A download directory that is not there fails before anything is requested.
  const std::size_t before = tls.server.requestCount();
  EXPECT_THROW(service.downloadArtifact(urlOf(url("/archive.zip")), downloads / "missing"),
               std::system_error);
  EXPECT_EQ(tls.server.requestCount(), before);
}

// --- transport failures ------------------------------------------------------------

TEST_F(UpdaterServiceTest, ConnectionFailureIsATransportErrorNotAServiceError) {
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(closedPort()) + "/feed";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch(unreachable), TransportError);
  EXPECT_THROW(download(unreachable), TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused connection waits";
  EXPECT_TRUE(entriesOf(downloads.path()).empty());
}

TEST_F(UpdaterServiceTest, UntrustedServerCertificateIsATransportError) {
  test::TestHttpsServer stranger(test::mintTestCertificates());  // another authority
  stranger.route("/feed", bodyRoute("{}"));
  EXPECT_THROW(fetch(stranger.url("/feed")), TransportError);
  EXPECT_THROW(download(stranger.url("/feed")), TransportError);
  EXPECT_EQ(stranger.requestCount(), 0u);
  EXPECT_TRUE(entriesOf(downloads.path()).empty());
}

TEST_F(UpdaterServiceTest, EachTimeoutEndsAStalledTransfer) {
  Route stalled = generatedRoute(1'000'000, Framing::contentLength);
  stalled.stallAfterBytes = 1000;
  tls.server.route("/stalled", stalled);
  struct Limit {
    std::string name;
    HttpsTransferTimeouts timeouts;
  };
  const std::vector<Limit> limits = {
      {"stall", {.stall = 300ms, .request = 60s, .transfer = 60s}},
      {"request", {.stall = 60s, .request = 300ms, .transfer = 60s}},
      {"transfer", {.stall = 60s, .request = 60s, .transfer = 300ms}},
  };
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    CurlUpdaterService impatient(fileSystem, limit.timeouts);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(impatient.fetchManifest(urlOf(url("/stalled"))), TransportError);
    EXPECT_THROW(impatient.downloadArtifact(urlOf(url("/stalled")), downloads.path()),
                 TransportError);
    // Far below the 60 s of the other limits: the chosen one ended both transfers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(entriesOf(downloads.path()).empty());
  }
}

TEST_F(UpdaterServiceTest, TransferLimitCoversAllRedirectHopsTogether) {
  Route stalled = generatedRoute(1'000'000, Framing::contentLength);
  stalled.stallAfterBytes = 1000;
  tls.server.route("/stalled", stalled);
  tls.server.route("/start", redirectRoute("/stalled"));
  CurlUpdaterService impatient(fileSystem, {.stall = 60s, .request = 60s, .transfer = 500ms});
  EXPECT_THROW(impatient.fetchManifest(urlOf(url("/start"))), TransportError);
}

// --- slow links --------------------------------------------------------------------
// The same limits as the real 30, 60 and 300 seconds, scaled down to seconds.

const HttpsTransferTimeouts scaledTimeouts{.stall = 1s, .request = 2s, .transfer = 6s};

// `blocks` blocks of `blockBytes`, one every `every`: a link that never stalls.
Route tricklingRoute(int blocks, std::int64_t blockBytes, std::chrono::milliseconds every,
                     Framing framing) {
  Route route = generatedRoute(blocks * blockBytes, framing);
  route.trickle = Route::Trickle{blockBytes, every};
  return route;
}

// Both operations on url fail as transport errors, each after a time in [atLeast, below),
// and leave no download behind.
void expectBothFailBetween(CurlUpdaterService& service, const std::string& url,
                           const std::string& downloadDirectory,
                           std::chrono::milliseconds atLeast, std::chrono::milliseconds below) {
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { service.fetchManifest(urlOf(url)); },
           [&] { service.downloadArtifact(urlOf(url), downloadDirectory); }}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(operation(), TransportError);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, atLeast);
    EXPECT_LT(elapsed, below);
  }
  EXPECT_TRUE(entriesOf(downloadDirectory).empty());
}

TEST_F(UpdaterServiceTest, BodiesThatKeepArrivingOutlastTheStallAndRequestTimeouts) {
  // About 3.6 s each, past both the 1 s and the 2 s wait limits, within the 6 s one;
  // the archive behind a redirect, whose hop gets what is left of the operation.
  tls.server.route("/slow-feed", tricklingRoute(30, 100, 120ms, Framing::contentLength));
  tls.server.route("/slow.zip", tricklingRoute(30, 100, 120ms, Framing::chunked));
  tls.server.route("/to-slow.zip", redirectRoute("/slow.zip"));
  CurlUpdaterService patient(fileSystem, scaledTimeouts);

  EXPECT_EQ(patient.fetchManifest(urlOf(url("/slow-feed"))), generatedBody(3000));
  const std::string file = patient.downloadArtifact(urlOf(url("/to-slow.zip")), downloads.path());
  EXPECT_EQ(test::readFile(file), generatedBody(3000));
}

TEST_F(UpdaterServiceTest, AByteNowAndThenIsNoStall) {
  // One byte every 1.2 s: under a byte a second on average, yet never a wait of the
  // 1.5 s limit. Only a wait without any byte is a stall, not a low average speed.
  tls.server.route("/drip", tricklingRoute(5, 1, 1200ms, Framing::contentLength));
  CurlUpdaterService patient(fileSystem, {.stall = 1500ms, .request = 1500ms, .transfer = 20s});
  EXPECT_EQ(patient.fetchManifest(urlOf(url("/drip"))), generatedBody(5));
}

TEST_F(UpdaterServiceTest, ABodyThatStopsFailsOnceNothingHasArrivedForTheStallLimit) {
  // About 1.2 s of data, then nothing: the 1 s wait counts from the last byte, and the
  // failure comes within it plus the second or so in which libcurl looks in again.
  Route stopping = tricklingRoute(100, 100, 120ms, Framing::contentLength);
  stopping.stallAfterBytes = 1000;
  tls.server.route("/stops", stopping);
  CurlUpdaterService impatient(fileSystem, scaledTimeouts);
  expectBothFailBetween(impatient, url("/stops"), downloads.path(), 2100ms, 5s);
}

TEST_F(UpdaterServiceTest, ATransferThatKeepsTricklingPastTheOperationLimitFails) {
  // 10 s of data that never pauses for long; the operation ends at 6 s, redirect
  // included.
  tls.server.route("/endless", tricklingRoute(100, 100, 100ms, Framing::chunked));
  tls.server.route("/to-endless", redirectRoute("/endless"));
  CurlUpdaterService impatient(fileSystem, scaledTimeouts);
  // libcurl's own timer for the last hop may end it a few milliseconds early.
  expectBothFailBetween(impatient, url("/to-endless"), downloads.path(), 5800ms, 8s);
}

// At the real limits: a manifest and an archive that each keep arriving for 72 s, past
// the 30 and 60 s wait limits, fetched side by side.
TEST_F(UpdaterServiceTest, ASlowLinkThatKeepsDeliveringForOverAMinuteSucceeds_Slow) {
  tls.server.route("/slow-feed", tricklingRoute(144, 1000, 500ms, Framing::contentLength));
  tls.server.route("/slow.zip", tricklingRoute(144, 8192, 500ms, Framing::chunked));
  CurlUpdaterService other(fileSystem);
  std::future<std::string> manifest = std::async(std::launch::async, [&] {
    return other.fetchManifest(urlOf(url("/slow-feed")));
  });
  const std::string file = download(url("/slow.zip"));
  EXPECT_EQ(manifest.get(), generatedBody(144 * 1000));
  EXPECT_EQ(test::readFile(file), generatedBody(144 * 8192));
}

// Not a fixture test: the environment must be set before this process first
// initialises libcurl, which is when libcurl reads SSLKEYLOGFILE (each test runs in a
// process of its own).
TEST(UpdaterServiceEnvironmentTest, EnvironmentDoesNotSteerTheTransfer) {
  test::TempDirectory scratch;
  const std::string keyLog = scratch / "keys.log";
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::vector<std::pair<const char*, std::string>> environment = {
      {"https_proxy", deadProxy},        {"HTTPS_PROXY", deadProxy},
      {"ALL_PROXY", deadProxy},          {"all_proxy", deadProxy},
      {"SSLKEYLOGFILE", keyLog},         {"CURL_CA_BUNDLE", "/nonexistent"},
      {"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", "/nonexistent"},
  };
  for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);

  test::TrustedTestServer tls;
  tls.server.route("/feed", bodyRoute("{}"));
  PosixFileSystem fileSystem;
  CurlUpdaterService service(fileSystem);
  EXPECT_EQ(service.fetchManifest(urlOf(tls.server.url("/feed"))), "{}");
  EXPECT_EQ(tls.server.requestCount(), 1u);
  EXPECT_TRUE(!test::exists(keyLog) || test::readFile(keyLog).empty()) << "TLS secrets written";
  for (const auto& [name, value] : environment) ::unsetenv(name);
}

}  // namespace
}  // namespace lw
