#include "usage/UsageAggregator.hpp"

#include <algorithm>
#include <limits>

namespace kestrov {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

UsageAggregator::UsageAggregator() = default;

void UsageAggregator::add(TimePoint at, double cost, std::int64_t tokens) {
  // Scanners feed records mostly in time order, so the bucket of the previous
  // record is the usual hit; then a binary search; only an unseen day asks the
  // calendar (which caches day boundaries too).
  Bucket* bucket = nullptr;
  if (last_ < buckets_.size() && buckets_[last_].start <= at && at < buckets_[last_].next) {
    bucket = &buckets_[last_];
  } else {
    auto it = std::upper_bound(buckets_.begin(), buckets_.end(), at,
                               [](TimePoint t, const Bucket& b) { return t < b.start; });
    if (it != buckets_.begin() && at < std::prev(it)->next) {
      bucket = &*std::prev(it);
    } else {
      LocalCalendar::Day day = calendar_.dayContaining(at);
      it = std::lower_bound(buckets_.begin(), buckets_.end(), day.start,
                            [](const Bucket& b, TimePoint t) { return b.start < t; });
      bucket = &*buckets_.insert(it, Bucket{day.start, day.next, {}});
    }
    last_ = static_cast<std::size_t>(bucket - buckets_.data());
  }
  bucket->usage.cost += cost;
  bucket->usage.tokens = saturatingAdd(bucket->usage.tokens, tokens);
}

const UsageAggregator::Bucket* UsageAggregator::find(TimePoint dayStart) const {
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), dayStart,
                             [](const Bucket& b, TimePoint t) { return b.start < t; });
  if (it == buckets_.end() || it->start != dayStart) return nullptr;
  return &*it;
}

DailyUsage UsageAggregator::day(TimePoint now) const {
  const Bucket* bucket = find(calendar_.startOfDay(now));
  return bucket ? bucket->usage : DailyUsage{};
}

// The week is today's bucket and those of the six calendar days before it,
// each found by its own start of day. (Stepping back a fixed clock time from
// today's start would miss the earlier midnights whenever today itself begins
// after midnight, as on a day whose midnight a zone change skips.)
double UsageAggregator::costThisWeek(TimePoint now) const {
  TimePoint today = calendar_.startOfDay(now);
  TimePoint weekStart = calendar_.startOfDayOffset(now, -6);
  double sum = 0.0;
  for (const Bucket& b : buckets_) {
    if (weekStart <= b.start && b.start <= today) sum += b.usage.cost;
  }
  return sum;
}

std::int64_t UsageAggregator::tokensThisWeek(TimePoint now) const {
  TimePoint today = calendar_.startOfDay(now);
  TimePoint weekStart = calendar_.startOfDayOffset(now, -6);
  std::int64_t sum = 0;
  for (const Bucket& b : buckets_) {
    if (weekStart <= b.start && b.start <= today) sum = saturatingAdd(sum, b.usage.tokens);
  }
  return sum;
}

std::vector<double> UsageAggregator::series(TimePoint now, int days) const {
  std::vector<double> costs;
  if (days <= 0) return costs;
  costs.reserve(static_cast<std::size_t>(days));
  for (int offset = -(days - 1); offset <= 0; ++offset) {
    const Bucket* bucket = find(calendar_.startOfDayOffset(now, offset));
    costs.push_back(bucket ? bucket->usage.cost : 0.0);
  }
  return costs;
}

UsageSummary UsageAggregator::summary(TimePoint now, int seriesDays) const {
  DailyUsage today = day(now);
  return UsageSummary{today.cost, costThisWeek(now), today.tokens, tokensThisWeek(now),
                      series(now, seriesDays)};
}

}  // namespace kestrov
