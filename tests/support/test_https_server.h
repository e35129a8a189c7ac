#pragma once
// An HTTPS server inside the test process, on 127.0.0.1 and an ephemeral port, whose
// answers a test sets up path by path: exact-size bodies generated on the fly, bodies
// without a length (chunked), bodies that stall or trickle, redirects with any Location, any
// status, and a Content-Length that lies. Every request is logged, so a test can also
// assert that none was made.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/test_ca/test_tls.h"

namespace lw::test {

enum class Framing {
  contentLength,  // Content-Length: the body's size
  chunked,        // Transfer-Encoding: chunked, no Content-Length
};

struct Route {
  int status = 200;
  std::string body;                          // sent as is, unless generatedSize is set
  std::optional<std::int64_t> generatedSize; // a body of this many bytes of generatedBody()
  Framing framing = Framing::contentLength;
  // Sent as Content-Length instead of the true size; the connection is closed after
  // the real body. With Framing::chunked it is sent beside Transfer-Encoding.
  std::optional<std::int64_t> declaredLength;
  // After this many body bytes the server sends nothing more until it stops.
  std::optional<std::int64_t> stallAfterBytes;
  // The body in blocks of blockBytes, each sent after a pause of `every`: a slow link
  // that keeps delivering.
  struct Trickle {
    std::int64_t blockBytes = 1;
    std::chrono::milliseconds every{0};
  };
  std::optional<Trickle> trickle;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// A body of `size` bytes of the fixed pattern generated bodies use, for comparing.
std::string generatedBody(std::size_t size);

Route bodyRoute(std::string body, Framing framing = Framing::contentLength);
Route statusRoute(int status, std::string body = "");
Route redirectRoute(std::string location, int status = 302);

struct LoggedRequest {
  std::string method;
  std::string path;  // without the query
  std::string accept;
  std::vector<std::pair<std::string, std::string>> headers;  // every request header
};

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestCertificates& certificates);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;

  // Replaces whatever path answered before. Unknown paths answer 404.
  void route(const std::string& path, Route route);

  std::vector<LoggedRequest> requests() const;
  std::size_t requestCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What most HTTPS tests need: fresh certificates, this process moved into a private
// trust store that trusts only them, and a running server. Construct it before the
// test starts any thread of its own.
struct TrustedTestServer {
  TestCertificates certificates;
  TestHttpsServer server;

  TrustedTestServer();
};

}  // namespace lw::test
