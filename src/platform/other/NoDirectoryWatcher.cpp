// Systems without a directory watcher here (Apple's FSEvents or kqueue would
// serve, but are not built yet): every change set asks for a full walk, and
// no watch is ever added.
#include "platform/DirectoryWatcher.hpp"

namespace kestrov {
namespace {

class NoDirectoryWatcher final : public DirectoryWatcher {
 public:
  WatchOutcome watch(const std::string&) override { return WatchOutcome::Failed; }
  DirectoryChanges takeChanges() override {
    DirectoryChanges changes;
    changes.walkEverything = true;
    return changes;
  }
  void clear() override {}
  bool reportsFileWrites() const override { return false; }
};

}  // namespace

std::unique_ptr<DirectoryWatcher> makeDirectoryWatcher() {
  return std::make_unique<NoDirectoryWatcher>();
}

}  // namespace kestrov
