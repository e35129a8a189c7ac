#include "support/test_https_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lw::test {
namespace {

// Period 251 (a prime): an offset error anywhere in a large body changes the bytes.
char patternByte(std::size_t offset) { return static_cast<char>(offset % 251); }

constexpr std::size_t sendBlock = 64 * 1024;

X509* certificateFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (certificate == nullptr) throw std::runtime_error("test server: bad certificate PEM");
  return certificate;
}

EVP_PKEY* keyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("test server: bad key PEM");
  return key;
}

}  // namespace

std::string generatedBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = patternByte(i);
  return body;
}

Route bodyRoute(std::string body, Framing framing) {
  Route route;
  route.body = std::move(body);
  route.framing = framing;
  return route;
}

Route statusRoute(int status, std::string body) {
  Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

Route redirectRoute(std::string location, int status) {
  Route route;
  route.status = status;
  route.headers.emplace_back("Location", std::move(location));
  return route;
}

struct TestHttpsServer::State {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;
  std::map<std::string, Route> routes;
  std::vector<LoggedRequest> log;

  // Writes body bytes [from, to) of the route into the sink, stalling where the route
  // says; false when the connection is gone or the server stops.
  bool send(const Route& route, std::int64_t from, std::int64_t to, httplib::DataSink& sink) {
    const std::int64_t blockBytes =
        std::min(route.trickle ? route.trickle->blockBytes : std::numeric_limits<std::int64_t>::max(),
                 static_cast<std::int64_t>(sendBlock));
    std::int64_t offset = from;
    while (offset < to) {
      if (route.stallAfterBytes && offset >= *route.stallAfterBytes) {
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      if (route.trickle && !pause(route.trickle->every)) return false;
      std::int64_t end = std::min<std::int64_t>(to, offset + blockBytes);
      if (route.stallAfterBytes) end = std::min(end, *route.stallAfterBytes);
      std::string block;
      if (route.generatedSize) {
        // The pattern repeats every 251 bytes, so any block is a slice of one string.
        static const std::string pattern = generatedBody(sendBlock + 251);
        block = pattern.substr(static_cast<std::size_t>(offset % 251),
                               static_cast<std::size_t>(end - offset));
      } else {
        block = route.body.substr(static_cast<std::size_t>(offset),
                                  static_cast<std::size_t>(end - offset));
      }
      if (!sink.is_writable() || !sink.write(block.data(), block.size())) return false;
      offset = end;
    }
    return true;
  }

  // false when the server stops during the pause.
  bool pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                        until - std::chrono::steady_clock::now()));
    }
    return true;
  }

  void answer(const Route& route, httplib::Response& response) {
    response.status = route.status;
    for (const auto& [name, value] : route.headers) response.set_header(name, value);
    const std::int64_t size =
        route.generatedSize ? *route.generatedSize : static_cast<std::int64_t>(route.body.size());
    const bool streamed = route.generatedSize || route.stallAfterBytes || route.declaredLength ||
                          route.trickle || route.framing == Framing::chunked;
    if (!streamed) {
      if (!route.body.empty()) response.set_content(route.body, "application/octet-stream");
      return;
    }
    if (route.framing == Framing::chunked) {
      if (route.declaredLength)
        response.set_header("Content-Length", std::to_string(*route.declaredLength));
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this, route, size](std::size_t offset, httplib::DataSink& sink) {
            if (static_cast<std::int64_t>(offset) >= size) {
              sink.done();
              return true;
            }
            return send(route, static_cast<std::int64_t>(offset),
                        std::min<std::int64_t>(size, static_cast<std::int64_t>(offset + sendBlock)),
                        sink);
          });
      return;
    }
    const std::int64_t declared = route.declaredLength.value_or(size);
    response.set_content_provider(
        static_cast<std::size_t>(declared), "application/octet-stream",
        [this, route, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const auto from = static_cast<std::int64_t>(offset);
          // Past the real body the declared length was a lie: end the connection.
          if (from >= size) return false;
          const std::int64_t to = std::min<std::int64_t>(
              size, from + static_cast<std::int64_t>(std::min(length, sendBlock)));
          return send(route, from, to, sink);
        });
  }
};

TestHttpsServer::TestHttpsServer(const TestCertificates& certificates)
    : state_(std::make_unique<State>()) {
  X509* certificate = certificateFromPem(certificates.serverCertificatePem);
  EVP_PKEY* key = keyFromPem(certificates.serverKeyPem);
  // The context takes its own references.
  state_->server = std::make_unique<httplib::SSLServer>(certificate, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!state_->server->is_valid()) throw std::runtime_error("test server: TLS setup failed");

  State* state = state_.get();
  auto& server = *state->server;
  server.set_keep_alive_timeout(1);
  server.set_pre_routing_handler([state](const httplib::Request& request, httplib::Response&) {
    LoggedRequest entry{request.method, request.path, request.get_header_value("Accept"), {}};
    for (const auto& header : request.headers) entry.headers.emplace_back(header);
    std::lock_guard<std::mutex> guard(state->lock);
    state->log.push_back(std::move(entry));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      auto found = state->routes.find(request.path);
      if (found == state->routes.end()) {
        response.status = 404;
        return;
      }
      route = found->second;
    }
    state->answer(route, response);
  });

  state->port = server.bind_to_any_port("127.0.0.1");
  if (state->port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // The socket already listens, so connections made before the accept loop runs wait
  // in the backlog instead of being refused.
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
}

TestHttpsServer::~TestHttpsServer() {
  state_->stopping = true;
  // stop() before the accept loop has started would be lost and join() would hang.
  while (!state_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state_->server->stop();
  state_->thread.join();
}

int TestHttpsServer::port() const { return state_->port; }

std::string TestHttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void TestHttpsServer::route(const std::string& path, Route route) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->routes[path] = std::move(route);
}

std::vector<LoggedRequest> TestHttpsServer::requests() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->log;
}

std::size_t TestHttpsServer::requestCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->log.size();
}

namespace {
TestCertificates mintAndTrust() {
  TestCertificates certificates = mintTestCertificates();
  enterPrivateTrustStore(certificates.caCertificatePem);
  return certificates;
}
}  // namespace

TrustedTestServer::TrustedTestServer() : certificates(mintAndTrust()), server(certificates) {}

}  // namespace lw::test
