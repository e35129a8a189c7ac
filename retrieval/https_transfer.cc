#include "retrieval/https_transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/posix/termination.h"
#include "security/url.h"

namespace lw {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringFree>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isAbsent(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const CURLUcode code = curl_url_get(url, part, &value, 0);
  curl_free(value);
  return code != CURLUE_OK;
}

// The URL as libcurl will fetch it, when libcurl reads it as https with a host and no
// user information; the handle is then what the request is made from.
CurlUrl curlSecureURL(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return nullptr;
  const CurlString ownedScheme(scheme);
  if (!equalsIgnoringCase(scheme, "https")) return nullptr;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return nullptr;
  const CurlString ownedHost(host);
  if (*host == '\0') return nullptr;
  if (!isAbsent(url.get(), CURLUPART_USER) || !isAbsent(url.get(), CURLUPART_PASSWORD) ||
      !isAbsent(url.get(), CURLUPART_OPTIONS))
    return nullptr;
  return url;
}

// Redirect statuses that carry a new location for the same GET; other 3xx (300, 304,
// 305) are final answers and so invalid ones.
bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trimmed(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  return std::string(value);
}

// location resolved against the URL it answered, with the flags libcurl itself uses
// when following; no value when libcurl cannot resolve it.
std::optional<std::string> resolveRedirect(CURLU* base, const std::string& location) {
  CurlUrl resolved(curl_url_dup(base));
  if (!resolved || curl_url_set(resolved.get(), CURLUPART_URL, location.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE |
                                    CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(resolved.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  const CurlString owned(text);
  return std::string(text);
}

// A Content-Length value; one that does not fit counts as the largest possible.
std::optional<std::int64_t> parseLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (length > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
      return std::numeric_limits<std::int64_t>::max();
    length = length * 10 + (c - '0');
  }
  return length;
}

// libcurl writes TLS secrets to the file SSLKEYLOGFILE names by installing a key-log
// callback on each context; remove it, whatever the environment said at start-up.
CURLcode withoutKeyLog(CURL*, void* context, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(context), nullptr);
  return CURLE_OK;
}

// The process's only libcurl initialisation: on the first transfer, so a command that
// makes none never initialises the TLS library. A failure reaches the caller as a transport
// error, which is answered like any other failure.
void initialiseCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw TransportError("libcurl could not be initialised");
}

// Options are not optional: a build of libcurl that refuses one is not used at all.
template <typename Value>
void setOption(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK)
    throw TransportError("libcurl refused option " + std::to_string(option) + ": " +
                         curl_easy_strerror(code));
}

long milliseconds(std::chrono::milliseconds duration) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, duration.count()));
}

}  // namespace

bool curlReadsAsSecureRemoteURL(std::string_view text) { return curlSecureURL(text) != nullptr; }

bool isFollowableRedirect(std::string_view absoluteURL) {
  const std::optional<URL> url = URL::parse(absoluteURL);
  if (!url || url->lowercaseScheme() != "https" || url->user || url->password) return false;
  return curlReadsAsSecureRemoteURL(absoluteURL);
}

// libcurl keeps pointers to the error buffer and the header list between calls, so
// both live as long as the easy handle itself.
struct HttpsTransfer::Handle {
  CURL* curl = nullptr;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

// The state of one request of the redirect chain, shared with libcurl's callbacks
// (which run on this thread, inside curl_easy_perform).
struct HttpsTransfer::Hop {
  Hop(CURL* handle, BodySink& bodySink, std::chrono::milliseconds idleLimit,
      Clock::time_point transferDeadline)
      : curl(handle), sink(bodySink), idle(idleLimit), deadline(transferDeadline) {}

  CURL* curl;
  BodySink& sink;
  std::chrono::milliseconds idle;  // the longest wait in which no byte arrives
  Clock::time_point deadline;      // of the whole operation, all hops together

  bool headersComplete = false;
  long status = 0;
  std::int64_t declaredLength = -1;
  std::optional<std::string> location;  // the first Location of the answer
  bool stoppedAtHeaders = false;  // a non-200 answer: its body is not wanted
  bool stoppedBySink = false;
  bool sinkFailed = false;
  bool timedOut = false;
  bool stoppedForTermination = false;
  curl_off_t lastReceived = 0;
  Clock::time_point lastArrival = Clock::now();  // of the hop's start, or its last byte

  // A termination signal stops the transfer from inside whichever callback runs next;
  // the progress callback runs at least about once a second, so a stalled transfer
  // stops too.
  bool stopsForTermination() {
    if (Termination::requested()) stoppedForTermination = true;
    return stoppedForTermination;
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* context) {
    auto& hop = *static_cast<Hop*>(context);
    if (hop.stopsForTermination()) return 0;
    hop.lastArrival = Clock::now();
    if (hop.headersComplete) return size;  // trailers of a chunked body
    const std::string_view line(data, size);
    if (startsWithIgnoringCase(line, "HTTP/")) {
      hop.declaredLength = -1;  // a new header block (after a 1xx)
      hop.location.reset();
    } else if (startsWithIgnoringCase(line, "location:")) {
      if (!hop.location) hop.location = trimmed(line.substr(9));
    } else if (startsWithIgnoringCase(line, "content-length:")) {
      if (auto length = parseLength(line.substr(15)))
        hop.declaredLength = std::max(hop.declaredLength, *length);
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return size;  // informational; the answer follows
      hop.headersComplete = true;
      hop.status = code;
      if (code != 200) {
        hop.stoppedAtHeaders = true;
        return 0;
      }
      try {
        if (hop.declaredLength >= 0 && !hop.sink.acceptDeclaredLength(hop.declaredLength)) {
          hop.stoppedBySink = true;
          return 0;
        }
      } catch (...) {
        hop.sinkFailed = true;
        return 0;
      }
    }
    return size;
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* context) {
    auto& hop = *static_cast<Hop*>(context);
    if (hop.stopsForTermination()) return 0;
    hop.lastArrival = Clock::now();
    if (!hop.headersComplete || hop.status != 200) {
      hop.stoppedAtHeaders = true;
      return 0;
    }
    // No exception may cross libcurl's C frames; a sink that throws stops the transfer.
    bool consumed = false;
    try {
      consumed = hop.sink.consume(data, size);
    } catch (...) {
      hop.sinkFailed = true;
      return 0;
    }
    if (!consumed) {
      hop.stoppedBySink = true;
      return 0;
    }
    return size;
  }

  // Called at least about once a second, also while nothing arrives, which is what
  // makes the idle and whole-operation limits hold on a silent connection. Only time
  // without any byte counts against the idle limit: a slow link that keeps delivering
  // is limited by the whole operation's deadline alone.
  static int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t,
                        curl_off_t) {
    auto& hop = *static_cast<Hop*>(context);
    if (hop.stopsForTermination()) return 1;
    const Clock::time_point now = Clock::now();
    if (received != hop.lastReceived) {
      hop.lastReceived = received;
      hop.lastArrival = now;
    }
    if (now - hop.lastArrival > hop.idle || now >= hop.deadline) {
      hop.timedOut = true;
      return 1;
    }
    return 0;
  }
};

HttpsTransfer::HttpsTransfer(HttpsTransferTimeouts timeouts)
    : timeouts_(timeouts), handle_(std::make_unique<Handle>()) {
  initialiseCurlOnce();
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) throw TransportError("libcurl handle could not be created");
}

HttpsTransfer::~HttpsTransfer() = default;

HttpsResponse HttpsTransfer::get(const std::string& url, std::string_view accept,
                                 BodySink& sink) {
  CURL* curl = handle_->curl;
  const Clock::time_point deadline = Clock::now() + timeouts_.transfer;

  // Reset drops everything an earlier operation set; the connection cache survives,
  // which only ever holds connections of this run.
  curl_easy_reset(curl);
  char* const errorText = handle_->errorText;
  curl_slist_free_all(handle_->headers);
  const std::string acceptHeader = "Accept: " + std::string(accept);
  handle_->headers = curl_slist_append(nullptr, acceptHeader.c_str());
  curl_slist* const headers = handle_->headers;
  if (headers == nullptr) throw TransportError("out of memory");

  // Both timeouts limit a wait for more data, so the shorter one is the limit that
  // keeps both.
  const std::chrono::milliseconds idle = std::min(timeouts_.stall, timeouts_.request);
  setOption(curl, CURLOPT_ERRORBUFFER, errorText);
  setOption(curl, CURLOPT_NOSIGNAL, 1L);
  setOption(curl, CURLOPT_PROTOCOLS_STR, "https");
  setOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies and .netrc would otherwise come from the environment and the home folder.
  setOption(curl, CURLOPT_PROXY, "");
  setOption(curl, CURLOPT_NOPROXY, "*");
  setOption(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  setOption(curl, CURLOPT_HSTS_CTRL, 0L);
  // Alt-Svc stays off: its engine exists only once CURLOPT_ALTSVC(_CTRL) is set.
  setOption(curl, CURLOPT_HTTPGET, 1L);
  // HTTP/1.1 only, also where the server offers HTTP/2 by ALPN. A run makes two or three
  // requests, so multiplexing gains nothing, while HTTP/2's own framing (GOAWAY, stream
  // resets, flow control) is more behaviour to trust: libcurl sends a request on a
  // connection that has announced it takes no more, reads a stream reset as the end of
  // a body, and resends a refused stream. Every HTTPS server speaks HTTP/1.1.
  setOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setOption(curl, CURLOPT_HTTPHEADER, headers);
  // The bytes on disk are the bytes the server sent; no decoder sits in between.
  setOption(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setOption(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  setOption(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  setOption(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setOption(curl, CURLOPT_SSL_CTX_FUNCTION, withoutKeyLog);
  // Connecting (TCP and TLS) is a wait in which no response byte arrives. The idle
  // limit on the body is our own check in the progress callback, not libcurl's speed
  // check: that one judges an average over several seconds, in whole seconds, so a link
  // that delivers a byte every few seconds would fail although it never stalls.
  setOption(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(idle));
  setOption(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  setOption(curl, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  setOption(curl, CURLOPT_WRITEFUNCTION, &Hop::onBody);
  // A transfer-info callback replaces the progress meter; nothing reaches standard error.
  setOption(curl, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
  setOption(curl, CURLOPT_NOPROGRESS, 0L);

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    CurlUrl target = curlSecureURL(current);
    if (!target) throw TransportError("URL not accepted by libcurl");
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw TransportError("transfer timed out");
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);

    Hop hop{curl, sink, idle, deadline};
    errorText[0] = '\0';
    setOption(curl, CURLOPT_CURLU, target.get());
    // libcurl's own cap on the hop is what is left of the operation, nothing shorter:
    // a hop that keeps receiving may take all of it.
    setOption(curl, CURLOPT_TIMEOUT_MS, milliseconds(remaining));
    setOption(curl, CURLOPT_HEADERDATA, &hop);
    setOption(curl, CURLOPT_WRITEDATA, &hop);
    setOption(curl, CURLOPT_XFERINFODATA, &hop);

    const CURLcode result = curl_easy_perform(curl);
    // libcurl must not keep pointers to this hop or its URL past the perform.
    curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);

    if (hop.stoppedForTermination || Termination::requested()) throw TerminationRequested();
    if (hop.stoppedBySink) return {200, hop.declaredLength, true};
    if (hop.sinkFailed) throw TransportError("the response body could not be kept");
    if (hop.timedOut) throw TransportError("transfer timed out");
    if (!hop.stoppedAtHeaders && result != CURLE_OK)
      throw TransportError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));

    HttpsResponse response;
    response.status = hop.headersComplete ? hop.status : 0;
    response.declaredLength = hop.declaredLength;
    if (!hop.stoppedAtHeaders) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        response.declaredLength = std::max<std::int64_t>(response.declaredLength, length);
    }
    if (!isRedirectStatus(response.status)) return response;

    // The transfer stopped at the headers, before libcurl would resolve the Location
    // itself; resolve it the same way. No Location: the 3xx is the final answer.
    if (!hop.location) return response;
    const std::optional<std::string> next = resolveRedirect(target.get(), *hop.location);
    if (!next || !isFollowableRedirect(*next)) return response;
    if (redirects == maximumRedirects) throw TransportError("too many redirects");
    current = *next;
  }
}

}  // namespace lw
