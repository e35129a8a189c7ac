#pragma once
// A private directory for one test, removed with everything in it at the end.

#include <string>
#include <string_view>

namespace lw::test {

class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Small file helpers for fixtures; they abort the test on failure.
void writeFile(const std::string& path, std::string_view bytes, unsigned permissions = 0600);
std::string readFile(const std::string& path);
unsigned permissionsOf(const std::string& path);  // lstat, mode & 07777
bool exists(const std::string& path);             // lstat: links count
std::string repeated(char c, std::size_t count);

}  // namespace lw::test
