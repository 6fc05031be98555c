#pragma once

#include <atomic>

#include "platform/Clock.hpp"

namespace kestrov::test {

// A clock that stands still until the test moves it. Safe to read from a
// background thread while the test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = fromUnixSeconds(1'765'000'000))
      : ticks_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(TimePoint::duration(ticks_.load())); }
  void set(TimePoint t) { ticks_ = t.time_since_epoch().count(); }
  void advance(Seconds by) {
    ticks_ += std::chrono::duration_cast<TimePoint::duration>(by).count();
  }

 private:
  std::atomic<TimePoint::duration::rep> ticks_;
};

}  // namespace kestrov::test
