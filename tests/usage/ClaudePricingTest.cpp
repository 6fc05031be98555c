/*
 * Tests the Claude price table and the costs it gives. The built-in price text must parse, with
 * every row citing an https source. A model name resolves to the longest key that ends at a
 * boundary, or else to a family row, or to no row, with one stderr warning per name. Costs are
 * checked against hand-worked figures for fast multipliers, dated price periods and long-prompt
 * tiers, and token counts saturate rather than wrap. A file named by KESTROV_AI_USAGE_PRICES
 * overlays the built-in rows, and a bad file aborts loading with a one-line error.
 */
#include "usage/ClaudePricing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fakes/FakeEnvironment.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"
#include "usage/BuiltInPrices.hpp"

namespace kestrov {
namespace {

using ClaudePricing::Table;

// The exact stderr line expected when a model matches neither a key nor a family; its tokens still
// count but cost nothing.
std::string unpricedWarning(const std::string& model) {
  return "kestrov-ai-usage-plugin: no price entry for model '" + model +
         "' \xE2\x80\x94 its tokens are counted, cost stays $0.\n";
}

// The exact stderr line expected when a model is priced by a family fallback; `as` is the key of
// the row used.
std::string familyWarning(const std::string& model, const std::string& as) {
  return "kestrov-ai-usage-plugin: no price entry for model '" + model +
         "' \xE2\x80\x94 priced as " + as + "\n";
}

// Midnight UTC of a civil date; sys_days counts days in UTC, so the TZ variable has no effect
// here.
TimePoint utc(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                               std::chrono::day(day));
}

// Argument order is input, output, 5-minute cache writes, 1-hour cache writes, cache reads, the
// same order as the TokenCounts initializer below.
TokenCounts counts(std::int64_t input, std::int64_t output, std::int64_t write5m = 0,
                   std::int64_t write1h = 0, std::int64_t read = 0) {
  return {input, output, write5m, write1h, read};
}

// The cost of `c` for `model` with the built-in table, at `at`.
double cost(const std::string& model, const TokenCounts& c, TimePoint at, bool fast = false) {
  // A fresh table per call, so warnings already issued by another table cannot change what this
  // one does.
  Table table;
  // Swallows the match warnings so they stay out of the test output.
  test::StderrCapture quiet;
  const auto& match = table.match(model);
  // Returns -1 when no row matches, so an unpriced model cannot pass for a $0 expectation.
  return match.row ? ClaudePricing::callCost(*match.row, c, at, fast) : -1;
}

TEST(ClaudePricingTest, EveryBuiltInRowNamesItsSourceAndCheckDate) {
  std::string fault;
  // parse yields an empty optional and fills `fault` when the text is rejected; the message is
  // printed if the assertion fails.
  auto table = Table::parse(ClaudePricing::builtInPriceText(), fault);
  ASSERT_TRUE(table.has_value()) << fault;
  // A floor on the row count, so a truncated built-in text is caught.
  EXPECT_GE(table->rows().size(), 15u);
  for (const auto& row : table->rows()) {
    SCOPED_TRACE(row->keys.front());
    EXPECT_NE(row->source.find("https://"), std::string::npos);
    EXPECT_EQ(row->checked, "2026-12-12");
  }
}

// A key need not start the name (see the "us.anthropic." and "anthropic/" prefixes) and matches
// regardless of case. A key ends at a boundary when the next character is not a letter or digit,
// as with "-2025…", "[1m]" or the end of the name. "claude-opus-4-10" therefore skips
// "claude-opus-4-1" because a '0' follows it.
TEST(ClaudePricingTest, MatchesTheLongestKeyThatEndsAtABoundary) {
  struct Case {
    const char* model;
    const char* key;  // "" for no row
    double input, output, write5m, write1h, read;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5", 3, 15, 3.75, 6, 0.3},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5", 3, 15, 3.75, 6, 0.3},
      {"claude-sonnet-5-5[1m]", "claude-sonnet-5-5", 2, 10, 2.5, 4, 0.2},
      {"claude-sonnet-5", "claude-sonnet-5", 2, 10, 2.5, 4, 0.2},
      {"claude-sonnet-4-6", "claude-sonnet-4-6", 3, 15, 3.75, 6, 0.3},
      {"Claude-Opus-4-1-20250805", "claude-opus-4-1", 15, 75, 18.75, 30, 1.5},
      // 4-10 is not 4-1; it is a newer 4.x, which shares no key but claude-opus-4.
      {"claude-opus-4-10", "claude-opus-4", 15, 75, 18.75, 30, 1.5},
      {"claude-opus-4-5", "claude-opus-4-5", 5, 25, 6.25, 10, 0.5},
      {"claude-opus-5-5", "claude-opus-5-5", 4, 20, 5, 8, 0.2},
      {"claude-opus-50", "", 4, 20, 5, 8, 0.2},  // no key ends there: the opus family
      {"anthropic/claude-3-opus", "claude-3-opus", 15, 75, 18.75, 30, 1.5},
      {"claude-3-5-haiku-20241022", "claude-3-5-haiku", 0.8, 4, 1, 1.6, 0.08},
      {"claude-3-haiku-20240307", "claude-3-haiku", 0.25, 1.25, 0.3, 0.5, 0.03},
      {"claude-haiku-4-5-20251001", "claude-haiku-4-5", 1, 5, 1.25, 2, 0.1},
      {"claude-haiku-5-5", "claude-haiku-5-5", 0.1, 0.5, 0.125, 0.2, 0.01},
      {"claude-fable-5", "claude-fable-5", 10, 50, 12.5, 20, 1},
      {"claude-mythos-5-1", "claude-mythos-5-1", 10, 50, 12.5, 20, 0.25},
      {"claude-fable-5-2", "claude-fable-5-2", 8, 40, 10, 16, 0.2},
      {"claude-fable-5-20261109", "claude-fable-5", 10, 50, 12.5, 20, 1},
  };
  Table table;
  test::StderrCapture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto& match = table.match(c.model);
    ASSERT_TRUE(match.row);
    // An empty key string means the case expects a family match, so only byFamily is checked.
    if (*c.key != '\0') {
      EXPECT_EQ(match.key, c.key);
      EXPECT_FALSE(match.byFamily);
    } else {
      EXPECT_TRUE(match.byFamily);
    }
    // Only the first price period of the row is compared.
    const PriceSet& p = match.row->periods.front().prices;
    EXPECT_EQ(p.input, c.input);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.cacheWrite5m, c.write5m);
    EXPECT_EQ(p.cacheWrite1h, c.write1h);
    EXPECT_EQ(p.cacheRead, c.read);
  }
}

// The warning is issued once per name as written. A second "claude-sonnet-7" or "gpt-4o" adds
// nothing, but "GPT-4o" gets its own line even though it lower-cases to the same name. Warnings
// appear in the order the names were first matched.
TEST(ClaudePricingTest, UnknownModelsFallBackToTheirFamilyOrToNoPriceWithOneWarningEach) {
  Table table;
  test::StderrCapture capture;
  EXPECT_EQ(table.match("claude-sonnet-7").key, "claude-sonnet-5-5");
  EXPECT_EQ(table.match("claude-sonnet-7").key, "claude-sonnet-5-5");
  // The name contains both "opus" and "haiku"; the opus family wins.
  EXPECT_EQ(table.match("my-opus-haiku-blend").key, "claude-opus-5-5");  // opus is checked first
  EXPECT_EQ(table.match("HAIKU-next").key, "claude-haiku-5-5");
  EXPECT_EQ(table.match("claude-mythos-6").key, "claude-mythos-5-2");
  EXPECT_FALSE(table.match("gpt-4o").row);
  EXPECT_FALSE(table.match("gpt-4o").row);
  EXPECT_FALSE(table.match("GPT-4o").row);
  EXPECT_FALSE(table.match("unknown").row);
  EXPECT_EQ(capture.text(), familyWarning("claude-sonnet-7", "claude-sonnet-5-5") +
                                familyWarning("my-opus-haiku-blend", "claude-opus-5-5") +
                                familyWarning("HAIKU-next", "claude-haiku-5-5") +
                                familyWarning("claude-mythos-6", "claude-mythos-5-2") +
                                unpricedWarning("gpt-4o") + unpricedWarning("GPT-4o") +
                                unpricedWarning("unknown"));
}

TEST(ClaudePricingTest, UnicodeLowerCasingReachesTheKey) {
  // The Kelvin sign K (U+212A) lower-cases to ASCII "k".
  Table table;
  test::StderrCapture capture;
  // Only full Unicode lower-casing turns the Kelvin sign into the ASCII 'k' that
  // "claude-haiku-4-5" needs.
  EXPECT_EQ(table.match("CLAUDE-HAI\xE2\x84\xAAU-4-5").key, "claude-haiku-4-5");
  // A non-ASCII letter right after a key does not end it.
  EXPECT_NE(table.match("claude-opus-5-5\xC3\xA9").key, "claude-opus-5-5");
}

TEST(ClaudePricingTest, CostsFiguresWorkedOutByHand) {
  const TimePoint autumn = utc(2026, 11, 1);
  struct Case {
    const char* name;
    const char* model;
    TokenCounts counts;
    TimePoint at;
    bool fast;
    double dollars;
  };
  // The prompt size compared with a long-prompt threshold is input + cache writes + cache reads,
  // with output excluded. For Sonnet 4.5 that is 100,000 + 50,000 + 50,000 = 200,000, which is not
  // over the limit. One more input token makes 200,001, and every term then uses the higher rates:
  // 100,001 × $6/M = 0.600006. For Haiku 5.5, 1 input + 100,000 reads = 100,001 exceeds its
  // 100,000 threshold, so reads cost $0.05 instead of $0.01.
  const Case cases[] = {
      // 1M input at $5 + 1M output at $25.
      {"plain", "claude-opus-4-5", counts(1'000'000, 1'000'000), autumn, false, 30.0},
      // 2,000 writes for 5 minutes at $6.25, 4,000 for an hour at $10, 10,000 reads at $0.50:
      // 0.0125 + 0.04 + 0.005.
      {"cache by lifetime", "claude-opus-5", counts(0, 0, 2'000, 4'000, 10'000), autumn, false,
       0.0575},
      // Fast Opus 4.6 is 6x: $30 in, $150 out; 1h writes 6 x $10.
      {"fast 6x", "claude-opus-4-6", counts(100'000, 10'000, 0, 50'000), autumn, true,
       3.0 + 1.5 + 3.0},
      {"fast flag on a model without fast rates", "claude-opus-4-5", counts(1'000'000, 0), autumn,
       true, 5.0},
      // Fable 5.2 fast 2x: reads $0.40, output $80.
      {"fast 2x", "claude-fable-5-2", counts(0, 1'000, 0, 0, 1'000'000), autumn, true, 0.08 + 0.4},
      // Sonnet 5.5 reads: $0.20 until 2026-10-06, $0.10 from 2026-10-07.
      {"before a price change", "claude-sonnet-5-5", counts(0, 0, 0, 0, 1'000'000),
       utc(2026, 10, 7) - std::chrono::milliseconds(1), false, 0.2},
      {"on the day of a price change", "claude-sonnet-5-5", counts(0, 0, 0, 0, 1'000'000),
       utc(2026, 10, 7), false, 0.1},
      // Sonnet 4.5 prompt of exactly 200,000 tokens: the standard rates.
      {"prompt at the threshold", "claude-sonnet-4-5", counts(100'000, 1'000, 50'000, 0, 50'000),
       autumn, false, 0.3 + 0.015 + 0.1875 + 0.015},
      // One token more: the whole request at $6 / $22.50 / $7.50 / $12 / $0.60.
      {"prompt over the threshold", "claude-sonnet-4-5", counts(100'001, 1'000, 50'000, 0, 50'000),
       autumn, false, 0.600006 + 0.0225 + 0.375 + 0.03},
      // Haiku 5.5 over 100,000: 100,000 reads at $0.05 + 1 input at $0.50 + 1,000 output at $2.50.
      {"haiku long prompt", "claude-haiku-5-5", counts(1, 1'000, 0, 0, 100'000), autumn, false,
       0.0000005 + 0.0025 + 0.005},
      {"haiku short prompt", "claude-haiku-5-5", counts(0, 1'000, 0, 0, 100'000), autumn, false,
       0.0005 + 0.001},
      // Long prompt and fast stack: Sonnet 4.5 has no fast rates, Haiku neither; Opus 5.5 fast
      // multiplies the caching prices too: 1h writes 2 x $8.
      {"fast on cache writes", "claude-opus-5-5", counts(0, 0, 0, 1'000'000), autumn, true, 16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_DOUBLE_EQ allows a few ULPs, so the hand sums need not be added in the same order the
    // code adds the terms.
    EXPECT_DOUBLE_EQ(cost(c.model, c.counts, c.at, c.fast), c.dollars);
  }
}

// Saturating arithmetic pins results at the int64 maximum instead of wrapping to negative values.
TEST(ClaudePricingTest, HugeCountsSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  TokenCounts c = counts(kMax, kMax, 5, 5, 5);
  // max + max + 15 still reads as max, both for the total and for the prompt.
  EXPECT_EQ(c.total(), kMax);
  EXPECT_EQ(c.prompt(), kMax);
  // Adding max to an input already at max leaves it at max.
  c.add(counts(kMax, 1));
  EXPECT_EQ(c.input, kMax);
  // Even saturated counts times Opus 4 rates stay a finite double.
  EXPECT_TRUE(std::isfinite(cost("claude-opus-4", c, utc(2026, 11, 1))));
}

// The file replaces the built-in row for claude-opus-4-5 and adds a new key written in mixed case.
// The lower-case lookup of that key succeeds, so file keys are compared without case.
TEST(ClaudePricingTest, AFileOfPricesAddsAndReplacesRows) {
  test::TempDir dir;
  auto path = dir.write("prices.json", R"({
    "rows": [
      {"keys": ["claude-opus-4-5"], "prices": [{"input": 1, "output": 2, "cacheWrite5m": 3,
        "cacheWrite1h": 4, "cacheRead": 5}]},
      {"keys": ["Claude-Nova-1"], "prices": [{"input": 7, "output": 7, "cacheWrite5m": 7,
        "cacheWrite1h": 7, "cacheRead": 7, "from": "2026-01-01"}], "fastMultiplier": 3}
    ]})");
  test::FakeEnvironment env;
  env.variables["KESTROV_AI_USAGE_PRICES"] = path.string();
  // loadTable reads the file named by the variable and lays it over the built-in rows.
  Table table = ClaudePricing::loadTable(env);
  // Captured after loading, so only match warnings are swallowed here.
  test::StderrCapture capture;
  EXPECT_EQ(table.match("claude-opus-4-5-20251101").row->periods.front().prices.output, 2);
  EXPECT_EQ(table.match("claude-nova-1").row->fastMultiplier, 3);
  // Rows the file leaves alone, and the families, stay as built in.
  EXPECT_EQ(table.match("claude-opus-4-6").row->periods.front().prices.output, 25);
  // The file defines no families, so the built-in family fallback still applies.
  EXPECT_EQ(table.match("claude-opus-7").key, "claude-opus-5-5");
  // A date before a row's first price still finds that price.
  EXPECT_DOUBLE_EQ(ClaudePricing::callCost(*table.match("claude-nova-1").row, counts(1'000'000, 0),
                                           utc(2025, 1, 1), false),
                   7.0);
}

// Each bad file must throw a runtime_error that starts with the variable and the path, contains
// the specific fault, and fits on one line.
TEST(ClaudePricingTest, ABadFileOfPricesStopsStartUpNamingTheFileAndTheFault) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* text;  // nullptr: no such file
    const char* fault;
  };
  const Case cases[] = {
      {"missing", nullptr, "not found"},
      {"not json", "{\"rows\": [", "parse error at line 1"},
      {"a scalar", "42", "expected an object with \"rows\" and/or \"families\""},
      {"rows not an array", R"({"rows": {}})", "rows: expected an array"},
      {"no keys", R"({"rows": [{"prices": []}]})", "rows[0].keys: expected a non-empty array"},
      {"negative price",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": -1, "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}]}]})",
       "rows[0].prices[0].input: expected a non-negative number"},
      {"a price as text",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": "1", "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}]}]})",
       "rows[0].prices[0].input: expected a non-negative number"},
      {"a number beyond a double", R"({"rows": [{"keys": ["x"], "prices": [{"input": 1e400}]}]})",
       "number overflow"},
      {"a price so large that a cost overflows",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": 1e308, "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}]}]})",
       "rows[0].prices[0].input: expected a non-negative number no larger than 1000000"},
      {"bad date",
       R"({"rows": [{"keys": ["x"], "prices": [{"from": "2026-02-30", "input": 1, "output": 1,
          "cacheWrite5m": 1, "cacheWrite1h": 1, "cacheRead": 1}]}]})",
       "rows[0].prices[0].from: expected a date written YYYY-MM-DD"},
      {"bad tier",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": 1, "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}], "longPrompt": {"above": 1.5}}]})",
       "rows[0].longPrompt.above: expected a whole number of tokens"},
      {"fast below 1",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": 1, "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}], "fastMultiplier": 0.5}]})",
       "rows[0].fastMultiplier: expected a number of at least 1"},
      {"fast beyond 1000",
       R"({"rows": [{"keys": ["x"], "prices": [{"input": 1, "output": 1, "cacheWrite5m": 1,
          "cacheWrite1h": 1, "cacheRead": 1}], "fastMultiplier": 1e300}]})",
       "rows[0].fastMultiplier: expected a number of at least 1 and at most 1000"},
      {"bad family", R"({"families": [{"word": "opus"}]})",
       "families[0]: expected an object with \"word\" and \"model\""},
  };
  // Gives each case its own file name, so no case can see a file written for another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir.path() / ("p" + std::to_string(n++) + ".json")).string();
    // write takes a name relative to the temp dir, so the dir prefix and its separator are cut
    // off. In the "missing" case the path is never written.
    if (c.text != nullptr) dir.write(path.substr(dir.path().string().size() + 1), c.text);
    test::FakeEnvironment env;
    env.variables["KESTROV_AI_USAGE_PRICES"] = path;
    try {
      ClaudePricing::loadTable(env);
      // Reaching this line means loadTable accepted a file it should have rejected.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      // rfind at position 0 returning 0 is a starts-with test on the message.
      EXPECT_EQ(what.rfind("KESTROV_AI_USAGE_PRICES file '" + path + "': ", 0), 0u) << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << what;
      // The error must not contain a line break, which rules out multi-line parser messages.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace kestrov
