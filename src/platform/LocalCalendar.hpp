#pragma once

#include <cstdint>
#include <vector>

#include "common/Time.hpp"

namespace kestrov {

// Calendar-day arithmetic in the user's local time zone: the C library's zone
// (TZ when set, else the system's). Day boundaries are computed from the zone
// rules once per day and cached, so repeated questions about a known day cost
// a couple of comparisons. Not thread-safe (the cache is unguarded); each
// scan owns its calendar.
class LocalCalendar {
 public:
  // One local calendar day: [start, next). `day` counts days since 1970-01-01
  // in the local calendar.
  struct Day {
    std::int64_t day = 0;
    TimePoint start;
    TimePoint next;
  };

  // Reads the current zone rules (tzset), so a changed TZ takes effect.
  LocalCalendar();

  // The local day that holds `t`.
  Day dayContaining(TimePoint t) const;
  // The first existing instant of t's local calendar day (local midnight, or
  // the instant the clock jumps to where a zone change skips midnight).
  TimePoint startOfDay(TimePoint t) const;
  // The start of the local day `days` calendar days after t's day (negative
  // goes back).
  TimePoint startOfDayOffset(TimePoint t, int days) const;
  // The same local clock time `days` calendar days away. Where that clock time
  // does not exist (skipped by a zone change), the first valid instant after
  // it; where it exists twice, the earlier one.
  TimePoint addingDays(TimePoint t, int days) const;

 private:
  const Day& lookupDay(std::int64_t day) const;
  const Day& cacheDay(std::int64_t day) const;

  // Known days, sorted by start (and so by day number).
  mutable std::vector<Day> days_;
  mutable std::size_t last_ = 0;
};

}  // namespace kestrov
