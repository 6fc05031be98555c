#include <gtest/gtest.h>

#include "ClaudeTreeGenerator.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "support/EnvVar.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace kestrov {
namespace {

// The scanner against a generated tree of realistic logs: streamed and
// resumed duplicates, old files, malformed and odd lines, hidden entries. The
// generator works its figures out on its own while writing.
TEST(ClaudeTreeScanTest, ScanMatchesTheGeneratorsOwnFigures) {
  struct Case {
    const char* zone;
    std::uint64_t variant;
    std::int64_t now;
  };
  const Case cases[] = {
      {"UTC", 0, 1'773'489'600},                  // 2026-03-14 12:00 UTC
      {"Europe/Berlin", 1, 1'774'737'000},        // 2026-03-28 23:30, DST starts next night
      {"America/Los_Angeles", 2, 1'762'070'400},  // 2025-11-02 01:00 PDT, the repeated hour
      {"Asia/Kolkata", 3, 1'791'613'800},         // 2026-10-10 12:00 local, across a price change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " variant " + std::to_string(c.variant));
    test::EnvVar zone("TZ", c.zone);
    test::TempDir dir;
    tools::ClaudeTreeOptions options;
    options.out = dir.path().string();
    options.bytes = 6'000'000;
    options.now = c.now;
    options.variant = c.variant;
    tools::ClaudeTreeExpected expected = tools::makeClaudeTree(options);
    ASSERT_GT(expected.tokensToday, 0);
    ASSERT_GT(expected.tokensThisWeek, expected.tokensToday);

    test::FakeEnvironment env;
    env.variables["CLAUDE_CONFIG_DIR"] = dir.path().string();
    ClaudePricing::Table pricing;
    ClaudeLogScanner::Scanner scanner(env, pricing);
    test::StderrCapture quiet;  // the pricing warnings for unknown models
    ClaudeLogScanner::Result result = scanner.scanUncached(fromUnixSeconds(c.now));
    EXPECT_EQ(result.tokensToday, expected.tokensToday);
    EXPECT_EQ(result.tokensThisWeek, expected.tokensThisWeek);
    // Same terms, possibly summed in another order.
    EXPECT_NEAR(result.costToday, expected.costToday, 1e-6);
    EXPECT_NEAR(result.costThisWeek, expected.costThisWeek, 1e-6);

    auto stored = tools::readClaudeTreeExpected(options.out);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->tokensThisWeek, expected.tokensThisWeek);
    EXPECT_EQ(stored->costThisWeek, expected.costThisWeek);
  }
}

}  // namespace
}  // namespace kestrov
