#pragma once
// Small application bundles on disk for the replacement tests, and the looks at a
// destination they take: tree snapshots, resolved paths, the hidden items left in it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_directory.h"
#include "support/test_identity.h"
#include "support/tree_snapshot.h"

namespace lw::test {

inline constexpr const char* replacementUUID = "0D1E2F30-4152-4637-8899-AABBCCDDEEFF";

// A bundle with an XML Info.plist, a main executable and `resources` resource files whose
// content names the version, so two releases differ in every file.
inline void writeTestBundle(const std::string& path, const std::string& version, std::int64_t build,
                            int resources = 3, std::string_view identifier = appIdentifier) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  std::filesystem::create_directories(path + "/Contents/Resources");
  writeFile(path + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleIdentifier</key><string>" +
                std::string(identifier) +
                "</string>\n"
                "<key>CFBundleShortVersionString</key><string>" +
                version +
                "</string>\n"
                "<key>CFBundleVersion</key><string>" +
                std::to_string(build) +
                "</string>\n"
                "<key>CFBundlePackageType</key><string>APPL</string>\n"
                "<key>CFBundleExecutable</key><string>Lumenweaver</string>\n"
                "</dict></plist>\n",
            0644);
  writeFile(path + "/Contents/MacOS/Lumenweaver", "executable " + version, 0755);
  for (int i = 0; i < resources; ++i)
    writeFile(path + "/Contents/Resources/r" + std::to_string(i),
              "resource " + std::to_string(i) + " of " + version, 0644);
}

// The tree at root (see snapshotTree), or an empty snapshot when nothing is there.
inline TreeSnapshot snapshotOf(const std::string& root) {
  return exists(root) ? snapshotTree(root) : TreeSnapshot{};
}

// The path with every link resolved, as the fakes below report and judge the bundles
// they are shown: the replacement shows them through its open directory
// (/proc/<pid>/fd/<n>/./name), the tests name them by their place on disk.
inline std::string resolvedPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// Names in directory that begin with ".Lumenweaver.".
inline std::vector<std::string> hiddenItemsIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".Lumenweaver.")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lw::test
