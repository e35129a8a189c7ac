#include "support/tree_snapshot.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <iomanip>
#include <sstream>

#include "support/temp_directory.h"

namespace lw::test {

namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream text;
  for (unsigned int i = 0; i < length; ++i)
    text << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
  return text.str();
}

std::string describe(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return "vanished";
  std::ostringstream text;
  text << std::oct << (status.st_mode & 07777) << std::dec << " ";
  if (S_ISREG(status.st_mode)) {
    text << "file " << status.st_size << " " << sha256Hex(readFile(path));
  } else if (S_ISDIR(status.st_mode)) {
    text << "directory";
  } else if (S_ISLNK(status.st_mode)) {
    text << "link " << fs::read_symlink(path).string();
  } else {
    text << "other";
  }
  return text.str();
}

}  // namespace

TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  snapshot["."] = describe(root);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    snapshot[fs::relative(it->path(), root).string()] = describe(it->path());
  }
  if (error) snapshot["<walk failed>"] = error.message();
  return snapshot;
}

std::string treeDifference(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string lines;
  for (const auto& [path, description] : before) {
    auto found = after.find(path);
    if (found == after.end()) {
      lines += "removed " + path + "\n";
    } else if (found->second != description) {
      lines += "changed " + path + ": " + description + " -> " + found->second + "\n";
    }
  }
  for (const auto& [path, description] : after)
    if (!before.contains(path)) lines += "added " + path + ": " + description + "\n";
  return lines;
}

}  // namespace lw::test
