#pragma once
// A private directory for one test, removed with everything in it at the end.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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
// mkdir with exactly `mode`, whatever the umask.
void makeDirectory(const std::string& path, mode_t mode = 0700);
void makeLink(const std::string& text, const std::string& path);
std::string linkTextOf(const std::string& path);  // "" when path is no link
// The names in a directory ("." and ".." left out), sorted; none for a missing one.
std::vector<std::string> entriesOf(const std::string& directory);

}  // namespace lw::test
