#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kestrov {

// Wall-clock instants. Durations in seconds are carried as doubles where the
// program works with fractional seconds (cache lifetimes, Retry-After).
using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

// Seconds since 1970-01-01T00:00:00Z, with the fraction.
inline double toUnixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The instant `seconds` after the epoch. Values beyond the clock's range are
// clamped to its ends so that absurd inputs never overflow.
inline TimePoint fromUnixSeconds(double seconds) {
  // A nanosecond time point spans about +-292 years (9.22e9 s); stay a little
  // inside that so the conversion below never overflows.
  constexpr double kLimit = 9.0e9;
  if (std::isnan(seconds)) return TimePoint{};
  if (seconds > kLimit) seconds = kLimit;
  if (seconds < -kLimit) seconds = -kLimit;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Seconds(seconds)));
}

// Whole seconds since the epoch, truncated toward zero.
inline std::int64_t toUnixWholeSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace kestrov
