#include "platform/LocalCalendar.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace kestrov {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Wider than any UTC offset a zone has ever used (+-15 h), with margin.
constexpr std::int64_t kSearchMargin = 27 * 3'600;

// Whole seconds of `t`, rounded toward the past.
std::int64_t floorSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The instant `s` seconds after the epoch, clamped to the TimePoint range.
TimePoint fromSeconds(std::int64_t s) {
  constexpr std::int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  constexpr std::int64_t kMin =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::min()).count() + 1;
  s = std::clamp(s, kMin, kMax);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(s)));
}

// Days since 1970-01-01 of a proleptic Gregorian date; `month` may lie outside
// 1..12 only through `day` overflow, which sys_days normalises.
std::int64_t dayNumber(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                 std::chrono::day(1)))
             .time_since_epoch()
             .count() +
         static_cast<std::int64_t>(day) - 1;
}

// The local wall-clock reading of instant `s`, as seconds since 1970-01-01
// 00:00 of the local calendar.
std::int64_t localWallSeconds(std::int64_t s) {
  time_t t = static_cast<time_t>(s);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr && gmtime_r(&t, &parts) == nullptr) return s;
  return dayNumber(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                   static_cast<unsigned>(parts.tm_mday)) *
             kSecondsPerDay +
         parts.tm_hour * 3'600 + parts.tm_min * 60 + parts.tm_sec;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t localDay(std::int64_t s) { return floorDiv(localWallSeconds(s), kSecondsPerDay); }

// The first instant, in whole seconds, whose local wall-clock reading is at
// least `wall`. Wall time only runs backwards at a "fall back" change, never
// across a day, so a binary search around the naive guess finds the boundary.
std::int64_t firstInstantAtOrAfter(std::int64_t wall) {
  std::int64_t lo = wall - kSearchMargin;  // reads earlier than `wall`
  std::int64_t hi = wall + kSearchMargin;  // reads at least `wall`
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    if (localWallSeconds(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// Day offsets beyond a few centuries mean nothing here; bounding them keeps
// the arithmetic far from any overflow.
std::int64_t boundedDays(int days) { return std::clamp(days, -100'000, 100'000); }

// UTC offset in seconds at instant `s`.
std::int64_t offsetAt(std::int64_t s) { return localWallSeconds(s) - s; }

}  // namespace

LocalCalendar::LocalCalendar() { tzset(); }

const LocalCalendar::Day& LocalCalendar::cacheDay(std::int64_t day) const {
  auto it = std::lower_bound(days_.begin(), days_.end(), day,
                             [](const Day& d, std::int64_t n) { return d.day < n; });
  if (it == days_.end() || it->day != day) {
    Day fresh;
    fresh.day = day;
    // A day begins where the wall clock first reads its midnight or later, so
    // a day whose midnight is skipped begins at the jump.
    fresh.start = fromSeconds(firstInstantAtOrAfter(day * kSecondsPerDay));
    fresh.next = fromSeconds(firstInstantAtOrAfter((day + 1) * kSecondsPerDay));
    it = days_.insert(it, fresh);
  }
  last_ = static_cast<std::size_t>(it - days_.begin());
  return *it;
}

const LocalCalendar::Day& LocalCalendar::lookupDay(std::int64_t day) const {
  if (last_ < days_.size() && days_[last_].day == day) return days_[last_];
  return cacheDay(day);
}

LocalCalendar::Day LocalCalendar::dayContaining(TimePoint t) const {
  if (last_ < days_.size() && days_[last_].start <= t && t < days_[last_].next) {
    return days_[last_];
  }
  auto it = std::upper_bound(days_.begin(), days_.end(), t,
                             [](TimePoint v, const Day& d) { return v < d.start; });
  if (it != days_.begin() && t < std::prev(it)->next) {
    last_ = static_cast<std::size_t>(std::prev(it) - days_.begin());
    return days_[last_];
  }
  return cacheDay(localDay(floorSeconds(t)));
}

TimePoint LocalCalendar::startOfDay(TimePoint t) const { return dayContaining(t).start; }

TimePoint LocalCalendar::startOfDayOffset(TimePoint t, int days) const {
  return lookupDay(dayContaining(t).day + boundedDays(days)).start;
}

TimePoint LocalCalendar::addingDays(TimePoint t, int days) const {
  std::int64_t s = floorSeconds(t);
  auto fraction = t - fromSeconds(s);
  std::int64_t wall = localWallSeconds(s) + boundedDays(days) * kSecondsPerDay;
  // The wall time exists when one of the offsets in force around it maps back
  // onto it; take the earlier instant when both do (a repeated hour).
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t probe : {wall - kSearchMargin, wall + kSearchMargin}) {
    std::int64_t candidate = wall - offsetAt(probe);
    if (localWallSeconds(candidate) == wall) best = std::min(best, candidate);
  }
  // Skipped by a change: the first instant after the gap.
  if (best == std::numeric_limits<std::int64_t>::max()) {
    return fromSeconds(firstInstantAtOrAfter(wall));
  }
  return fromSeconds(best) + fraction;
}

}  // namespace kestrov
