#pragma once

#include <cstdint>
#include <vector>

#include "common/Time.hpp"
#include "platform/LocalCalendar.hpp"

namespace kestrov {

// What one local calendar day holds.
struct DailyUsage {
  double cost = 0.0;
  std::int64_t tokens = 0;
};

// What one scan found: today's and this week's cost (US dollars) and tokens,
// and, when asked for, the daily cost series.
struct UsageSummary {
  double costToday = 0.0;
  double costThisWeek = 0.0;
  std::int64_t tokensToday = 0;
  std::int64_t tokensThisWeek = 0;
  std::vector<double> series{};  // daily costs, oldest first, today last
};

// `a + b`, held at the int64 range's bound instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// The ledger of one scan: records of (instant, cost, tokens) folded into
// local calendar-day buckets, with today's figures, a rolling seven-day window
// (today and the six calendar days before it) and a daily cost series.
// A value type; each scan builds its own.
class UsageAggregator {
 public:
  // Empty, with the local calendar in force now.
  UsageAggregator();

  // Books one record into the bucket of its local day. Token sums saturate at
  // the int64 range. Cheap for a day already seen.
  void add(TimePoint at, double cost, std::int64_t tokens);
  // The bucket of now's day; zeros when no record fell on it.
  DailyUsage day(TimePoint now) const;
  // Sum of costs over today and the six calendar days before it. Records
  // dated after today count in no window.
  double costThisWeek(TimePoint now) const;
  // Sum of tokens over the same window, saturating.
  std::int64_t tokensThisWeek(TimePoint now) const;
  // Daily costs of the last `days` calendar days, oldest first, today last;
  // 0.0 for a day without records. Empty for `days` <= 0.
  std::vector<double> series(TimePoint now, int days) const;
  // Today's figures, this week's, and the series of the last `seriesDays`
  // calendar days (none by default).
  UsageSummary summary(TimePoint now, int seriesDays = 0) const;

 private:
  struct Bucket {
    TimePoint start;
    TimePoint next;
    DailyUsage usage;
  };

  const Bucket* find(TimePoint dayStart) const;

  LocalCalendar calendar_;
  std::vector<Bucket> buckets_;  // sorted by start
  std::size_t last_ = 0;         // the bucket the previous add went to
};

}  // namespace kestrov
