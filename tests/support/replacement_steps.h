#pragma once
// The replacement tests' view of the file-system work: a gate in front of the chain that
// decides whether D may be written and notes each flush, and the recorded steps as text.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/file_operation.h"
#include "support/recording_file_system.h"

namespace lw::test {

// The front of the scene's file-system chain: says whether D may be written (as root,
// the real access test always says yes), and notes after how many recorded steps each
// flush of D came, so a test can see that every move is flushed before the next.
class DestinationGate final : public ForwardingFileSystem {
 public:
  DestinationGate(FileSystem& target, const RecordingFileSystem& recording)
      : ForwardingFileSystem(target), recording_(recording) {}

  bool writable = true;
  std::vector<std::size_t> flushesAfterStep;
  std::function<void(const std::string& path)> afterOpen = [](const std::string&) {};

  std::unique_ptr<Directory> openDirectory(const std::string& path) override {
    auto directory = std::make_unique<GatedDirectory>(target_.openDirectory(path), *this);
    afterOpen(path);
    return directory;
  }

 private:
  class GatedDirectory final : public ForwardingDirectory {
   public:
    GatedDirectory(std::unique_ptr<Directory> target, DestinationGate& gate)
        : ForwardingDirectory(std::move(target)), gate_(gate) {}
    bool isWritable() override { return gate_.writable && target_->isWritable(); }
    void synchronize() override {
      target_->synchronize();
      gate_.flushesAfterStep.push_back(gate_.recording_.steps().size());
    }
    // Ends with the flush of D itself.
    void flushTree(const std::string& name) override {
      target_->flushTree(name);
      gate_.flushesAfterStep.push_back(gate_.recording_.steps().size());
    }

   private:
    DestinationGate& gate_;
  };

  const RecordingFileSystem& recording_;
};

// The recorded steps as short text with paths relative to root: "exchange A B",
// "rename A B", "copy A B", "remove A", a failed one ending in " [fails]".
inline std::vector<std::string> describeSteps(const std::vector<FileStep>& steps,
                                              const std::string& root) {
  const auto shown = [&](const std::string& path) {
    return path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
  };
  std::vector<std::string> lines;
  for (const auto& step : steps) {
    std::string line;
    switch (step.operation) {
      case FileOperation::copyTree:
        line = "copy";
        break;
      case FileOperation::exchangeItems:
        line = "exchange";
        break;
      case FileOperation::renameWithoutReplacing:
        line = "rename";
        break;
      case FileOperation::removeTree:
        line = "remove";
        break;
      case FileOperation::removeContents:
        line = "empty";
        break;
      case FileOperation::removeEmptyDirectory:
        line = "rmdir";
        break;
      case FileOperation::renameItem:
        line = "plain-rename";
        break;
      default:
        line = std::string(operationName(step.operation));
        break;
    }
    line += " " + shown(step.path);
    if (!step.otherPath.empty()) line += " " + shown(step.otherPath);
    if (step.error == EINVAL && step.operation == FileOperation::exchangeItems)
      line += " [unsupported]";
    else if (step.error != 0)
      line += " [fails]";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace lw::test
