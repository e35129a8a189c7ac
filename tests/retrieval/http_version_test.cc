// The service speaks HTTP/1.1 only, also to a server that offers HTTP/2: a run makes
// two or three requests, so multiplexing gains nothing, while HTTP/2's framing (GOAWAY,
// stream resets, flow control) would only add behaviour to trust.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/file_system.h"
#include "retrieval/curl_updater_service.h"
#include "support/h2_test_server.h"
#include "support/temp_directory.h"
#include "tools/test_ca/test_tls.h"

namespace lw {
namespace {

const std::string manifestBytes = "{\"payload\":\"x\",\"signature\":\"y\"}";
const std::string archiveBytes(20'000, 'z');

class HttpVersionTest : public ::testing::Test {
 protected:
  HttpVersionTest() { test::enterPrivateTrustStore(certificates.caCertificatePem); }

  // Fetches the manifest and downloads the archive through one service, as a run does,
  // with a pause between the two.
  void fetchBoth(test::Http2TestServer& server, std::chrono::milliseconds pause) {
    server.serve("manifest.json", manifestBytes);
    server.serve("LumenweaverUpdate.zip", archiveBytes);
    CurlUpdaterService service(fileSystem);
    EXPECT_EQ(service.fetchManifest(*URL::parse(server.url("/manifest.json"))), manifestBytes);
    std::this_thread::sleep_for(pause);
    const std::string downloaded = service.downloadArtifact(
        *URL::parse(server.url("/LumenweaverUpdate.zip")), downloads.path());
    EXPECT_EQ(test::readFile(downloaded), archiveBytes);
  }

  test::TestCertificates certificates = test::mintTestCertificates();
  PosixFileSystem fileSystem;
  test::TempDirectory downloads;
};

TEST_F(HttpVersionTest, GracefulGoAwayOfAnHttp2ServerDoesNotBreakTheUpdate) {
  test::Http2TestServer server(certificates, {.goAwayAfterFirstAnswer = true});
  ASSERT_NO_FATAL_FAILURE(fetchBoth(server, std::chrono::milliseconds(0)));
  // Both requests went out on one HTTP/1.1 connection.
  EXPECT_EQ(server.log(),
            (std::vector<std::string>{"connection 1 http/1.1", "request 1 /manifest.json",
                                      "request 1 /LumenweaverUpdate.zip"}));
}

TEST_F(HttpVersionTest, ConnectionClosedAfterTheManifestLeadsToANewOne) {
  // The close reaches the client while it sends the next request, or well before.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(pause.count());
    test::Http2TestServer server(certificates, {.closeAfterFirstAnswer = true});
    ASSERT_NO_FATAL_FAILURE(fetchBoth(server, pause));
    EXPECT_EQ(server.log(),
              (std::vector<std::string>{"connection 1 http/1.1", "request 1 /manifest.json",
                                        "connection 2 http/1.1",
                                        "request 2 /LumenweaverUpdate.zip"}));
  }
}

}  // namespace
}  // namespace lw
