/*
 * Tests the timestamp parsers with table-driven cases: date-time texts with fractional seconds
 * optional or required must give the expected seconds truncated toward zero or fail, and HTTP
 * dates must parse only in the fixdate form.
 */
#include "common/InternetDateTime.hpp"

#include <gtest/gtest.h>

namespace kestrov {
namespace {

TEST(InternetDateTimeTest, FractionIsOptionalOnlyWhenAskedAndTruncationGoesTowardZero) {
  struct Case {
    const char* text;
    FractionalSeconds fraction;
    std::optional<std::int64_t> truncated;
  };
  // The +02:00 case lands on the same second as midnight UTC, and 23:59:59.5Z before 1970 gives 0,
  // not -1, because truncation goes toward zero; an empty fraction, a missing zone or an offset
  // without a colon all fail.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", FractionalSeconds::Optional, 1735689600},
      {"2025-01-01T00:00:00Z", FractionalSeconds::Required, std::nullopt},
      {"2026-04-17T00:59:59.951713+00:00", FractionalSeconds::Optional, 1776387599},
      {"2025-01-01T02:00:00.9+02:00", FractionalSeconds::Required, 1735689600},
      {"1969-12-31T23:59:59.5Z", FractionalSeconds::Optional, 0},
      {"1969-12-31T23:59:59Z", FractionalSeconds::Optional, -1},
      {"2025-01-01T00:00:00.Z", FractionalSeconds::Optional, std::nullopt},
      {"2025-01-01T00:00:00", FractionalSeconds::Optional, std::nullopt},
      {"2025-01-01T00:00:00+0000", FractionalSeconds::Optional, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseInternetDateTime(c.text, c.fraction);
    // Presence is asserted first, so a wrong outcome ends the test before the optional is read.
    ASSERT_EQ(parsed.has_value(), c.truncated.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->truncatedSeconds(), *c.truncated);
    }
  }
}

TEST(InternetDateTimeTest, HttpDatesInFixdateFormOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Lowercase day or month names, hour 24, a UTC zone, the long weekday form and a space-padded
  // day are all rejected.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 29 Feb 2025 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun,  6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace kestrov
