// feed-server: a small HTTPS server for a local update feed and its archives.
//
//   feed-server --root DIR --cert CERT.pem --key KEY.pem [--port N] [--port-file FILE]
//
// Serves the regular files below DIR on 127.0.0.1, GET only, with no directory
// listings and nothing outside DIR (".." segments and symbolic links leading out are
// refused). With --port 0 or no --port it takes an ephemeral port; --port-file gets
// the port number (written atomically) once the socket is listening. SIGTERM and
// SIGINT stop it. For demos and tests only: it is never part of the updater.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string root;
  std::string certificate;
  std::string key;
  int port = 0;
  std::string portFile;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: feed-server --root DIR --cert CERT.pem --key KEY.pem [--port N] "
               "[--port-file FILE]\n");
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (name == "--root") {
      options.root = value;
    } else if (name == "--cert") {
      options.certificate = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) usage();
      options.port = static_cast<int>(port);
    } else if (name == "--port-file") {
      options.portFile = value;
    } else {
      usage();
    }
  }
  if (options.root.empty() || options.certificate.empty() || options.key.empty()) usage();
  return options;
}

// The real path of the file a request names, when it is a regular file inside root.
std::optional<std::string> resolveInside(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return std::nullopt;
  // Refuse dot segments outright instead of trusting the normalisation to catch them.
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  char resolved[PATH_MAX];
  if (::realpath((root + path).c_str(), resolved) == nullptr) return std::nullopt;
  const std::string real = resolved;
  if (real.compare(0, root.size() + 1, root + "/") != 0) return std::nullopt;
  struct stat status{};
  if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return real;
}

std::string contentTypeOf(const std::string& path) {
  auto endsWith = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (endsWith(".json")) return "application/json";
  if (endsWith(".zip")) return "application/zip";
  return "application/octet-stream";
}

void serveFile(const std::string& root, const httplib::Request& request,
               httplib::Response& response) {
  const std::optional<std::string> file = resolveInside(root, request.path);
  const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  struct stat status{};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) ::close(fd);
    response.status = 404;
    return;
  }
  // Streamed from the descriptor, so large archives are never held in memory.
  auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  response.set_content_provider(
      static_cast<std::size_t>(status.st_size), contentTypeOf(*file),
      [descriptor](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[64 * 1024];
        const ssize_t got = ::pread(*descriptor, buffer, std::min(length, sizeof buffer),
                                    static_cast<off_t>(offset));
        if (got <= 0) return false;
        return sink.write(buffer, static_cast<std::size_t>(got));
      });
}

bool writePortFile(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  char resolvedRoot[PATH_MAX];
  if (::realpath(options.root.c_str(), resolvedRoot) == nullptr) {
    std::fprintf(stderr, "feed-server: cannot resolve root %s: %s\n", options.root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string root = resolvedRoot;

  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::SSLServer server(options.certificate.c_str(), options.key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "feed-server: cannot load %s and %s\n", options.certificate.c_str(),
                 options.key.c_str());
    return 1;
  }
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get(".*", [&root](const httplib::Request& request, httplib::Response& response) {
    serveFile(root, request, response);
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "feed-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // The socket listens from here on; a client that reads the port may connect at once.
  if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
    std::fprintf(stderr, "feed-server: cannot write %s\n", options.portFile.c_str());
    return 1;
  }

  std::thread serving([&server] { server.listen_after_bind(); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  serving.join();
  return 0;
}
