/*
 * Tests formatTokenCount. Counts below 1000 are printed whole. Larger ones are divided by 1000, a
 * million or a billion and printed with one decimal, rounded as printf rounds and always with a
 * dot.
 */
#include "widgets/TokenCount.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>

namespace kestrov {
namespace {

TEST(TokenCountTest, FormatsWithUnitChosenOnTheInteger) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {-5, "-5"},
      {-5000, "-5000"},
      {1000, "1.0K"},
      {1050, "1.1K"},
      {1234, "1.2K"},
      {999949, "999.9K"},
      {999950, "1000.0K"},
      {999999, "1000.0K"},
      {1000000, "1.0M"},
      {1234567, "1.2M"},
      {999999999, "1000.0M"},
      {2500000000, "2.5B"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatTokenCount(c.n), c.text);
  }
}

// Rounding must be the C formatter's, on the exact binary quotient.
TEST(TokenCountTest, RoundsAsPrintfDoes) {
  for (std::int64_t n = 1000; n < 200'000; n += 7) {
    char expected[64];
    // The expected text comes from snprintf on the same double quotient, so both round
    // identically.
    std::snprintf(expected, sizeof expected, "%.1fK", static_cast<double>(n) / 1000.0);
    ASSERT_EQ(formatTokenCount(n), expected) << n;
  }
}

TEST(TokenCountTest, DecimalSeparatorIgnoresTheCLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  // Under a German LC_NUMERIC printf would write a comma, so this shows the formatter does not
  // follow the C locale.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no German locale installed";
  }
  EXPECT_EQ(formatTokenCount(1234), "1.2K");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace kestrov
