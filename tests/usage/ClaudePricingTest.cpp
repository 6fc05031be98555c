#include "usage/ClaudePricing.hpp"

#include <gtest/gtest.h>

#include "support/StderrCapture.hpp"

namespace kestrov {
namespace {

std::string warningFor(const std::string& model) {
  return "kestrov-ai-usage-plugin: no price entry for model '" + model +
         "' \xE2\x80\x94 its tokens are counted, cost stays $0.\n";
}

TEST(ClaudePricingTest, MatchesFamiliesBySubstringInAnyCase) {
  struct Case {
    const char* model;
    double input, output, cacheWrite, cacheRead;
  };
  const Case cases[] = {
      {"claude-opus-4-1", 15.0, 75.0, 18.75, 1.5},
      {"Claude-Opus-4", 15.0, 75.0, 18.75, 1.5},
      {"anthropic/claude-3-opus", 15.0, 75.0, 18.75, 1.5},
      {"claude-sonnet-4-5", 3.0, 15.0, 3.75, 0.3},
      {"claude-3-5-HAIKU-20241022", 1.0, 5.0, 1.25, 0.1},
      {"haiku-distilled-from-opus", 15.0, 75.0, 18.75, 1.5},  // table order wins
      // A non-ASCII name takes the Unicode path and still folds the Latin letters.
      {"ÉCLAIR-SONNET", 3.0, 15.0, 3.75, 0.3},
  };
  ClaudePricing::Table table;
  test::StderrCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto rate = table.rate(c.model);
    ASSERT_TRUE(rate.has_value());
    EXPECT_EQ(rate->input, c.input);
    EXPECT_EQ(rate->output, c.output);
    EXPECT_EQ(rate->cacheWrite, c.cacheWrite);
    EXPECT_EQ(rate->cacheRead, c.cacheRead);
  }
  EXPECT_EQ(capture.text(), "");
}

TEST(ClaudePricingTest, UnicodeLowerCasingReachesTheFragment) {
  // U+0130 (capital I with dot) lower-cases to "i" + U+0307 under the root
  // locale; the Kelvin sign K (U+212A) lower-cases to ASCII "k".
  ClaudePricing::Table table;
  test::StderrCapture capture;
  EXPECT_TRUE(table.rate("SONNET\xC4\xB0").has_value());
  auto kelvin = table.rate("HAI\xE2\x84\xAAU-3");
  ASSERT_TRUE(kelvin.has_value());
  EXPECT_EQ(kelvin->input, 1.0);
  EXPECT_EQ(capture.text(), "");
}

TEST(ClaudePricingTest, WarnsOncePerExactModelName) {
  ClaudePricing::Table table;
  test::StderrCapture capture;
  EXPECT_FALSE(table.rate("gpt-4o").has_value());
  EXPECT_FALSE(table.rate("gpt-4o").has_value());
  EXPECT_FALSE(table.rate("GPT-4o").has_value());
  EXPECT_FALSE(table.rate("unknown").has_value());
  EXPECT_FALSE(table.rate("unknown").has_value());
  EXPECT_EQ(capture.text(), warningFor("gpt-4o") + warningFor("GPT-4o") + warningFor("unknown"));
  EXPECT_EQ(table.warnedModels().size(), 3u);
}

TEST(ClaudePricingTest, ControlCharactersInANameCannotBreakTheLogLine) {
  ClaudePricing::Table table;
  test::StderrCapture capture;
  EXPECT_FALSE(table.rate("evil\nkestrov-ai-usage-plugin: fake\x1b[2J").has_value());
  EXPECT_EQ(capture.text(), warningFor("evil\\x0akestrov-ai-usage-plugin: fake\\x1b[2J"));
}

TEST(ClaudePricingTest, MessageCostAddsTheFourTermsInOrder) {
  auto haiku = ClaudePricing::Table().rate("claude-haiku");
  EXPECT_EQ(ClaudePricing::messageCost(haiku, 1'000'000, 1'000'000, 0, 0), 6.0);
  auto opus = ClaudePricing::Table().rate("opus");
  EXPECT_EQ(ClaudePricing::messageCost(opus, 0, 0, 0, 2'000), 2'000 / 1'000'000.0 * 1.5);
  EXPECT_EQ(ClaudePricing::messageCost(std::nullopt, 5, 5, 5, 5), 0.0);
  // The exact order: ((output + input) + cacheWrite) + cacheRead.
  double expected = ((7.0 / 1e6 * 75.0 + 3.0 / 1e6 * 15.0) + 11.0 / 1e6 * 18.75) + 13.0 / 1e6 * 1.5;
  EXPECT_EQ(ClaudePricing::messageCost(opus, 3, 7, 11, 13), expected);
}

}  // namespace
}  // namespace kestrov
