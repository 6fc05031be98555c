/*
 * Checks TimedCache<int>: fresh(now) returns a pointer to the stored value while now is before
 * store time plus lifetime, and nullptr before any store or once that end is reached; a now
 * earlier than the store time also counts as fresh, and a later store replaces the value and its
 * lifetime.
 */
#include "common/TimedCache.hpp"

#include <gtest/gtest.h>

namespace kestrov {
namespace {

// Offsets from a fixed Unix instant, so negative seconds model a clock that was set back.
TimePoint at(double seconds) { return fromUnixSeconds(1'700'000'000.0 + seconds); }

TEST(TimedCacheTest, AValueIsFreshUntilItsLifetimeHasPassedOrWhenTheClockWentBack) {
  TimedCache<int> cache;
  EXPECT_EQ(cache.fresh(at(0)), nullptr) << "nothing stored yet";
  cache.store(7, at(0), Seconds(30));
  struct Case {
    const char* name;
    double now;
    bool fresh;
  };
  const Case cases[] = {
      {"at once", 0, true},
      {"just before the lifetime ends", 29.999, true},
      {"when the lifetime ends", 30, false},
      {"long after", 3600, false},
      {"clock set back", -5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int* value = cache.fresh(at(c.now));
    // ASSERT stops the case before *value could be read through a null pointer.
    ASSERT_EQ(value != nullptr, c.fresh);
    if (value) {
      EXPECT_EQ(*value, 7);
    }
  }
}

TEST(TimedCacheTest, AZeroLifetimeIsNeverFreshAgainButANewValueReplacesTheOld) {
  TimedCache<int> cache;
  cache.store(1, at(0), Seconds(0));
  // With a zero lifetime the end is reached at age 0, so even the store instant is stale.
  EXPECT_EQ(cache.fresh(at(0)), nullptr);
  EXPECT_NE(cache.fresh(at(-1)), nullptr) << "a negative age still counts as fresh";
  // Age at 10.25 is 0.25 s, under the 0.5 s lifetime, and the value read is the new 2, not the old
  // 1.
  cache.store(2, at(10), Seconds(0.5));
  ASSERT_NE(cache.fresh(at(10.25)), nullptr);
  EXPECT_EQ(*cache.fresh(at(10.25)), 2);
}

}  // namespace
}  // namespace kestrov
