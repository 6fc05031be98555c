#include "quota/RefreshLock.hpp"

#include <utility>

#include "platform/LockDirectory.hpp"

namespace kestrov {
namespace {

// Whether the lock directory at `path` was last touched more than
// kStaleAfter seconds before `now`. A holder that died mid-refresh leaves
// it behind; a live one finishes well within a minute.
bool isStale(const std::string& path, TimePoint now) {
  std::optional<TimePoint> modified = modificationTime(path);
  return modified && Seconds(now - *modified).count() > RefreshLock::kStaleAfter;
}

}  // namespace

std::string RefreshLock::pathIn(const std::string& configDirectory) {
  return configDirectory + "/.oauth_refresh.lock";
}

std::optional<RefreshLock> RefreshLock::acquire(const std::string& path, const Clock& clock,
                                                Sleeper& sleeper) {
  const TimePoint started = clock.now();
  while (true) {
    switch (makeLockDirectory(path)) {
      case LockDirectoryStatus::Made:
        return RefreshLock(path);
      case LockDirectoryStatus::Failed:
        return std::nullopt;
      case LockDirectoryStatus::Exists:
        break;
    }
    // A stale lock is removed and the next attempt follows at once; should
    // the removal fail, the wait below bounds the loop.
    if (isStale(path, clock.now()) && removeLockDirectory(path)) continue;
    if (Seconds(clock.now() - started).count() >= kGiveUpAfter) return std::nullopt;
    sleeper.sleepFor(Seconds(kRetryInterval));
  }
}

RefreshLock::~RefreshLock() {
  if (!path_.empty()) removeLockDirectory(path_);
}

RefreshLock::RefreshLock(RefreshLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

}  // namespace kestrov
