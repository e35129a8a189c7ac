#include "support/h2_test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace lw::test {

Http2TestServer::Http2TestServer(const TestCertificates& certificates,
                                 Http2ServerBehaviour behaviour) {
  writeTestCertificates(certificates, directory_.path());
  ::mkdir((directory_ / "root").c_str(), 0700);
  std::vector<std::string> arguments = {"/usr/bin/python3",
                                        std::string(LW_SOURCE_DIR) + "/tests/support/h2_test_server.py",
                                        directory_ / "server.pem", directory_ / "server-key.pem",
                                        directory_ / "root", directory_ / "log"};
  if (behaviour.goAwayAfterFirstAnswer) arguments.push_back("--goaway-after-first");
  if (behaviour.closeAfterFirstAnswer) arguments.push_back("--close-after-first");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int portPipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(portPipe[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    char* environment[] = {nullptr};
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
  }
  ::close(portPipe[1]);
  std::string line;
  char c;
  while (::read(portPipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(portPipe[0]);
  if (line.empty())
    throw std::runtime_error("the HTTP/2 test server did not start (is python3-h2 installed?)");
  port_ = std::stoi(line);
}

Http2TestServer::~Http2TestServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Http2TestServer::serve(const std::string& name, std::string_view bytes) {
  writeFile(directory_ / ("root/" + name), bytes, 0600);
}

std::string Http2TestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> Http2TestServer::log() const {
  std::vector<std::string> lines;
  if (!exists(directory_ / "log")) return lines;
  std::istringstream text(readFile(directory_ / "log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace lw::test
