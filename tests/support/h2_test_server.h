#pragma once
// A child process serving HTTPS that offers HTTP/2 as well as HTTP/1.1 by ALPN
// (support/h2_test_server.py, on Debian's python3-h2), for what the in-process
// HTTP/1.1 server cannot show: which protocol the client negotiates, a graceful
// GOAWAY, and a connection closed between two requests without warning.

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_directory.h"
#include "tools/test_ca/test_tls.h"

namespace lw::test {

struct Http2ServerBehaviour {
  // On an HTTP/2 connection: once the request after the first answer arrives,
  // GOAWAY(NO_ERROR, last stream = the first) and the connection left open, unanswered.
  bool goAwayAfterFirstAnswer = false;
  // On an HTTP/1.1 connection: closed after the first answer, without announcing it.
  bool closeAfterFirstAnswer = false;
};

class Http2TestServer {
 public:
  Http2TestServer(const TestCertificates& certificates, Http2ServerBehaviour behaviour);
  ~Http2TestServer();
  Http2TestServer(const Http2TestServer&) = delete;
  Http2TestServer& operator=(const Http2TestServer&) = delete;

  // Answers GET /<name> with 200 and these bytes.
  void serve(const std::string& name, std::string_view bytes);
  std::string url(std::string_view path) const;
  // One line per connection ("connection <n> <alpn protocol>") and per request
  // ("request <n> <path>"), in order.
  std::vector<std::string> log() const;

 private:
  TempDirectory directory_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace lw::test
