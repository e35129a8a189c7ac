#pragma once
// One libcurl easy handle configured so that nothing outside the program steers it,
// and a GET that follows redirects in our own loop, applying the redirect decision
// to every hop. Used only inside retrieval/; its timeouts and its error are what the
// update service's callers see of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lw {

// A transport failure (connection, TLS, timeout, too many redirects). Carries no
// sentence: the caller sees the fallback.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The session's and each request's timeouts both limit a wait in which no byte arrives
// (connecting included), never a transfer that keeps arriving: the shorter of the two
// holds. The transfer limit holds for one whole operation, every redirect hop included.
struct HttpsTransferTimeouts {
  std::chrono::milliseconds stall{30'000};     // the session's longest wait for more data
  std::chrono::milliseconds request{60'000};   // each request's longest wait for more data
  std::chrono::milliseconds transfer{300'000}; // one whole fetch or download
};

// Where the body of the final 200 response goes. Bodies of other responses are never
// read: the transfer stops as soon as their headers are complete.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The Content-Length a 200 response declares, before its first body byte;
  // false stops the transfer.
  virtual bool acceptDeclaredLength(std::int64_t length) = 0;
  // false stops the transfer.
  virtual bool consume(const char* data, std::size_t size) = 0;
};

struct HttpsResponse {
  long status = 0;                  // 0 when the final response was not HTTP
  std::int64_t declaredLength = -1; // -1 when none was declared
  bool stoppedBySink = false;       // the sink refused the body or its length
};

// The redirect decision: follow only an https URL (any case) without user name and
// password, as both uriparser and libcurl read it. The fragment does not matter; a
// host is needed only because libcurl cannot fetch without one, and a Location that
// libcurl resolved against the previous URL always has one.
bool isFollowableRedirect(std::string_view absoluteURL);
// Whether libcurl's own URL parser reads text as https with a host and no user
// information, so the URL checked by the security rules is the URL fetched.
bool curlReadsAsSecureRemoteURL(std::string_view text);

class HttpsTransfer {
 public:
  explicit HttpsTransfer(HttpsTransferTimeouts timeouts);
  ~HttpsTransfer();
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  static constexpr int maximumRedirects = 16;

  // GET url with exactly one request header, "Accept: <accept>". A refused redirect
  // is returned as the final response. Throws TransportError for connection, TLS and
  // timeout failures and for more than maximumRedirects redirects.
  HttpsResponse get(const std::string& url, std::string_view accept, BodySink& sink);

 private:
  struct Hop;
  struct Handle;
  HttpsTransferTimeouts timeouts_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace lw
