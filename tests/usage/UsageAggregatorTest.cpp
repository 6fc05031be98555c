#include "usage/UsageAggregator.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <limits>
#include <map>
#include <tuple>

#include "platform/LocalCalendar.hpp"
#include "support/EnvVar.hpp"

namespace kestrov {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The instant at the given UTC wall time, shifted by `utcOffsetHours` so the
// caller can write local times of a zone whose offset is known.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int utcOffsetHours = 0) {
  using namespace std::chrono;
  sys_days date = year_month_day(year(y), month(mo), day(d));
  return TimePoint(date) + hours(h - utcOffsetHours) + minutes(mi) + seconds(s);
}

TEST(UsageAggregatorTest, EmptyAggregatorYieldsZeros) {
  test::EnvVar tz("TZ", "Europe/Berlin");
  UsageAggregator agg;
  TimePoint now = at(2024, 6, 1, 12, 0, 0);
  EXPECT_EQ(agg.day(now).cost, 0.0);
  EXPECT_EQ(agg.day(now).tokens, 0);
  EXPECT_EQ(agg.costThisWeek(now), 0.0);
  EXPECT_EQ(agg.tokensThisWeek(now), 0);
  EXPECT_EQ(agg.series(now, 14), std::vector<double>(14, 0.0));
  EXPECT_TRUE(agg.series(now, 0).empty());
  EXPECT_TRUE(agg.series(now, -3).empty());
}

// Far from UTC the local date differs from the UTC date for most of the day;
// buckets follow the local date.
TEST(UsageAggregatorTest, BucketsFollowTheLocalDateFarFromUtc) {
  struct Case {
    const char* zone;
    int offset;
  };
  for (const Case& c : {Case{"Pacific/Kiritimati", 14}, Case{"Pacific/Pago_Pago", -11}}) {
    SCOPED_TRACE(c.zone);
    test::EnvVar tz("TZ", c.zone);
    UsageAggregator agg;
    agg.add(at(2024, 6, 11, 0, 0, 0, c.offset), 1.0, 10);     // first second of the day
    agg.add(at(2024, 6, 11, 23, 59, 59, c.offset), 2.0, 20);  // last second
    agg.add(at(2024, 6, 10, 23, 59, 59, c.offset), 4.0, 40);  // the day before
    agg.add(at(2024, 6, 12, 0, 0, 0, c.offset), 8.0, 80);     // the day after
    TimePoint now = at(2024, 6, 11, 12, 0, 0, c.offset);
    EXPECT_EQ(agg.day(now).cost, 3.0);
    EXPECT_EQ(agg.day(now).tokens, 30);
    EXPECT_EQ(agg.series(now, 3), (std::vector<double>{0.0, 4.0, 3.0}));
    // A record dated tomorrow is in no window.
    EXPECT_EQ(agg.costThisWeek(now), 7.0);
    EXPECT_EQ(agg.tokensThisWeek(now), 70);
    EXPECT_EQ(agg.series(now, 1), (std::vector<double>{3.0}));
  }
}

// Berlin moves to summer time on 2024-03-31 (a 23-hour day). The week still
// spans seven calendar days and the series has one element per day.
TEST(UsageAggregatorTest, WeekAndSeriesSpanCalendarDaysAcrossSpringForward) {
  test::EnvVar tz("TZ", "Europe/Berlin");
  UsageAggregator agg;
  TimePoint now = at(2024, 4, 2, 12, 0, 0, 2);
  agg.add(at(2024, 3, 27, 0, 0, 0, 1), 1.0, 1);      // six days before today: counted
  agg.add(at(2024, 3, 26, 23, 59, 59, 1), 2.0, 2);   // seven days before: not
  agg.add(at(2024, 3, 31, 0, 30, 0, 1), 4.0, 4);     // the short day, before the change
  agg.add(at(2024, 3, 31, 23, 30, 0, 2), 8.0, 8);    // the short day, after it
  agg.add(at(2024, 4, 2, 23, 59, 59, 2), 16.0, 16);  // today's last second
  agg.add(at(2024, 4, 3, 0, 0, 0, 2), 32.0, 32);     // tomorrow: in no window
  EXPECT_EQ(agg.costThisWeek(now), 29.0);
  EXPECT_EQ(agg.tokensThisWeek(now), 29);
  EXPECT_EQ(agg.series(now, 8), (std::vector<double>{2.0, 1.0, 0.0, 0.0, 0.0, 12.0, 0.0, 16.0}));
  EXPECT_EQ(agg.day(now).cost, 16.0);
}

// Sao Paulo skipped 2018-11-04 00:00..01:00: that day begins at 01:00. The
// earlier days of its week still begin at midnight and must all count.
TEST(UsageAggregatorTest, DayWithoutMidnightKeepsAWholeWeek) {
  test::EnvVar tz("TZ", "America/Sao_Paulo");
  LocalCalendar calendar;
  TimePoint now = at(2018, 11, 4, 12, 0, 0, -2);
  EXPECT_EQ(calendar.startOfDay(now), at(2018, 11, 4, 1, 0, 0, -2));
  EXPECT_EQ(calendar.startOfDayOffset(now, -1), at(2018, 11, 3, 0, 0, 0, -3));
  EXPECT_EQ(calendar.startOfDayOffset(now, -6), at(2018, 10, 29, 0, 0, 0, -3));
  EXPECT_EQ(calendar.startOfDayOffset(at(2018, 11, 3, 9, 0, 0, -3), 1), calendar.startOfDay(now));

  UsageAggregator agg;
  agg.add(at(2018, 10, 29, 0, 0, 0, -3), 1.0, 1);     // first day of the week
  agg.add(at(2018, 10, 28, 23, 59, 59, -3), 2.0, 2);  // before the week
  agg.add(at(2018, 11, 3, 23, 59, 59, -3), 4.0, 4);   // last second before the jump
  agg.add(at(2018, 11, 4, 1, 0, 0, -2), 8.0, 8);      // first second of the short day
  EXPECT_EQ(agg.costThisWeek(now), 13.0);
  EXPECT_EQ(agg.tokensThisWeek(now), 13);
  EXPECT_EQ(agg.day(now).cost, 8.0);
  EXPECT_EQ(agg.series(now, 8), (std::vector<double>{2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 4.0, 8.0}));
}

TEST(LocalCalendarTest, AddingDaysKeepsTheClockTime) {
  struct Case {
    const char* name;
    const char* zone;
    TimePoint from;
    int days;
    TimePoint expected;
  };
  const Case cases[] = {
      {"across spring forward", "Europe/Berlin", at(2024, 4, 1, 12, 0, 0, 2), -15,
       at(2024, 3, 17, 12, 0, 0, 1)},
      {"fraction kept", "Europe/Berlin",
       at(2024, 4, 1, 12, 0, 0, 2) + std::chrono::milliseconds(250), -1,
       at(2024, 3, 31, 12, 0, 0, 2) + std::chrono::milliseconds(250)},
      {"skipped clock time moves to the jump", "America/Sao_Paulo", at(2018, 11, 5, 0, 30, 0, -2),
       -1, at(2018, 11, 4, 1, 0, 0, -2)},
      {"repeated clock time takes the earlier", "Europe/Berlin", at(2024, 10, 28, 2, 30, 0, 1), -1,
       at(2024, 10, 27, 2, 30, 0, 2)},
      {"date line zone", "Pacific/Kiritimati", at(2024, 1, 1, 5, 0, 0, 14), 15,
       at(2024, 1, 16, 5, 0, 0, 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvVar tz("TZ", c.zone);
    LocalCalendar calendar;
    EXPECT_EQ(calendar.addingDays(c.from, c.days), c.expected);
  }
}

// Many records in shuffled order over three weeks around a change of
// offset land in the same buckets as the C library's local date says.
TEST(UsageAggregatorTest, CachedBucketsAgreeWithTheLocalDate) {
  test::EnvVar tz("TZ", "Europe/Berlin");
  UsageAggregator agg;
  std::map<std::tuple<int, int, int>, std::int64_t> expected;
  std::uint64_t state = 12345;  // a fixed variant of the pseudo-random order
  TimePoint base = at(2024, 10, 14, 0, 0, 0);
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    auto offset = seconds(static_cast<std::int64_t>((state >> 16) % (21 * 86'400)));
    TimePoint t = base + offset;
    agg.add(t, 0.0, 1);
    time_t raw = std::chrono::system_clock::to_time_t(t);
    struct tm parts {};
    localtime_r(&raw, &parts);
    ++expected[{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday}];
  }
  for (const auto& [date, count] : expected) {
    auto [y, m, d] = date;
    SCOPED_TRACE(std::to_string(m) + "-" + std::to_string(d));
    EXPECT_EQ(
        agg.day(at(y, static_cast<unsigned>(m), static_cast<unsigned>(d), 12, 0, 0, 1)).tokens,
        count);
  }
}

TEST(UsageAggregatorTest, TokenSumsSaturateInsteadOfOverflowing) {
  test::EnvVar tz("TZ", "UTC");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  UsageAggregator agg;
  TimePoint now = at(2024, 6, 10, 12, 0, 0);
  agg.add(now, 0.0, kMax);
  agg.add(now, 0.0, kMax);
  agg.add(now - hours(24), 0.0, kMax);
  EXPECT_EQ(agg.day(now).tokens, kMax);
  EXPECT_EQ(agg.tokensThisWeek(now), kMax);

  UsageAggregator negative;
  negative.add(now, 0.0, kMin);
  negative.add(now, 0.0, -1);
  EXPECT_EQ(negative.day(now).tokens, kMin);
  EXPECT_EQ(saturatingAdd(kMax, kMin), -1);
}

}  // namespace
}  // namespace kestrov
