#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/DirectoryWatcher.hpp"

namespace kestrov::test {

// A watcher that reports what the test tells it, and records the watches it
// was asked for. A test keeps a plain pointer to it while the listing that
// owns it lives.
class FakeDirectoryWatcher : public DirectoryWatcher {
 public:
  // Directories watched since the last clear, in order.
  std::vector<std::string> watched;
  int clears = 0;
  // The outcome of watching a directory (Watching when absent).
  std::map<std::string, WatchOutcome> outcomes;
  // What the next takeChanges hands out; it is emptied then.
  DirectoryChanges pending;
  bool fileWrites = true;

  WatchOutcome watch(const std::string& directory) override {
    auto it = outcomes.find(directory);
    WatchOutcome outcome = it == outcomes.end() ? WatchOutcome::Watching : it->second;
    if (outcome == WatchOutcome::Watching &&
        std::find(watched.begin(), watched.end(), directory) == watched.end()) {
      watched.push_back(directory);
    }
    return outcome;
  }
  DirectoryChanges takeChanges() override {
    DirectoryChanges changes = std::move(pending);
    pending = {};
    auto tidy = [](std::vector<std::string>& paths) {
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    };
    tidy(changes.directories);
    tidy(changes.files);
    return changes;
  }
  void clear() override {
    ++clears;
    watched.clear();
    pending = {};
  }
  bool reportsFileWrites() const override { return fileWrites; }

  // What a real watcher would say after the entries of `directory`
  // changed, or after a write to the file at `path`: nothing unless the
  // directory is watched.
  void entriesChanged(const std::string& directory) {
    if (isWatched(directory)) pending.directories.push_back(directory);
  }
  void fileWritten(const std::string& path) {
    std::string directory = path.substr(0, path.rfind('/'));
    if (fileWrites && isWatched(directory)) pending.files.push_back(path);
  }
  bool isWatched(const std::string& directory) const {
    return std::find(watched.begin(), watched.end(), directory) != watched.end();
  }
};

}  // namespace kestrov::test
