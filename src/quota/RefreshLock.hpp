#pragma once

#include <optional>
#include <string>

#include "platform/Clock.hpp"
#include "platform/Sleeper.hpp"

namespace kestrov {

// The lock that Claude Code's own processes take around a token refresh: the
// directory `<config dir>/.oauth_refresh.lock`, made with mkdir and removed
// with rmdir. Whoever holds it may spend the single-use refresh token; the
// others wait, then read the credentials it saved. Move-only; the lock is
// released when its owner goes.
class RefreshLock {
 public:
  // How long and how often acquire() tries, and when another holder's lock
  // counts as abandoned (its directory's modification time that far back).
  static constexpr double kRetryInterval = 0.25;
  static constexpr double kGiveUpAfter = 5.0;
  static constexpr double kStaleAfter = 60.0;

  // The lock directory for a configuration directory.
  static std::string pathIn(const std::string& configDirectory);

  // Takes the lock at `path`, retrying every kRetryInterval seconds for up to
  // kGiveUpAfter seconds of `clock` time; a lock older than kStaleAfter
  // seconds is removed and taken over. nullopt when the time ran out or the
  // directory cannot be made at all.
  static std::optional<RefreshLock> acquire(const std::string& path, const Clock& clock,
                                            Sleeper& sleeper);

  ~RefreshLock();
  RefreshLock(RefreshLock&& other) noexcept;
  RefreshLock& operator=(RefreshLock&&) = delete;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;

 private:
  explicit RefreshLock(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace kestrov
