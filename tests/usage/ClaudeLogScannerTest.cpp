#include "usage/ClaudeLogScanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "usage/UsageAggregator.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "support/EnvVar.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using ClaudeLogScanner::Result;
using ClaudeLogScanner::Scanner;
using ClaudeLogScanner::SeenIds;

// 2026-03-14T12:00:00Z, a Saturday.
const TimePoint kNow = fromUnixSeconds(1'773'489'600);
constexpr std::int64_t kDay = 86'400;

TimePoint at(std::int64_t secondsFromNow) { return kNow + std::chrono::seconds(secondsFromNow); }

// An assistant line as Claude Code writes it (compact), with the usage
// object given whole.
std::string line(const std::string& timestamp, const std::string& id, const std::string& model,
                 const std::string& usage) {
  std::string idMember = id.empty() ? "" : "\"id\":\"" + id + "\",";
  return "{\"type\":\"assistant\",\"timestamp\":\"" + timestamp + "\",\"message\":{" + idMember +
         "\"type\":\"message\",\"model\":\"" + model +
         "\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"usage\":" + usage + "}}";
}

std::string inputOnly(std::int64_t input) {
  return "{\"input_tokens\":" + std::to_string(input) + ",\"output_tokens\":0}";
}

void setModified(const fs::path& path, TimePoint when) {
  struct timespec times[2];
  auto seconds = toUnixWholeSeconds(when);
  times[0] = times[1] = {static_cast<time_t>(seconds), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ClaudeLogScannerTest : public ::testing::Test {
 protected:
  test::EnvVar tz{"TZ", "UTC"};
  test::TempDir dir;
  test::FakeEnvironment env;
  ClaudePricing::Table pricing;
  Scanner scanner{env, pricing};

  void SetUp() override {
    env.home = (dir.path() / "home").string();
    env.cwd = dir.path().string();
    env.variables["CLAUDE_CONFIG_DIR"] = (dir.path() / "config").string();
    fs::create_directories(dir.path() / "config/projects");
  }
  fs::path log(const std::string& relative, const std::string& content) {
    return dir.write("config/projects/" + relative, content);
  }
};

TEST(ClaudeLogTimestampTest, AcceptsOnlyTheInternetFormWithFraction) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;  // since the epoch
  };
  const Case cases[] = {
      {"2026-03-14T12:00:00.000Z", 1'773'489'600'000},
      {"2026-03-14T12:00:00.5Z", 1'773'489'600'500},
      {"2026-03-14T12:00:00.123456789123Z", 1'773'489'600'123},
      {"2026-03-14T14:00:00.250+02:00", 1'773'489'600'250},
      {"2026-03-14T06:30:00.000-05:30", 1'773'489'600'000},
      {"2024-02-29T00:00:00.000Z", 1'709'164'800'000},
      {"1969-12-31T23:59:59.000Z", -1'000},
      {"2026-03-14T12:00:00Z", std::nullopt},  // no fraction
      {"2026-03-14T12:00:00.Z", std::nullopt},
      {"2026-03-14T12:00:00.000", std::nullopt},
      {"2026-03-14T12:00:00.000z", std::nullopt},
      {"2026-03-14T12:00:00.000+0200", std::nullopt},
      {"2026-03-14 12:00:00.000Z", std::nullopt},
      {"2025-02-29T00:00:00.000Z", std::nullopt},
      {"2026-03-14T24:00:00.000Z", std::nullopt},
      {"2026-03-14T12:00:60.000Z", std::nullopt},
      {"2026-13-01T00:00:00.000Z", std::nullopt},
      {"2026-03-14T12:00:00.000Z ", std::nullopt},
      {"+2026-03-14T12:00:00.000Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", std::nullopt},  // beyond the clock's range
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ClaudeLogScanner::parseTimestamp(c.text);
    ASSERT_EQ(parsed.has_value(), c.millis.has_value());
    if (parsed) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count(),
          *c.millis);
    }
  }
}

TEST_F(ClaudeLogScannerTest, BooksOnlyQualifyingLines) {
  // Each line's input_tokens is one bit: the token total shows exactly which
  // lines were booked.
  const std::string ts = "2026-03-14T09:00:00.000Z";
  const std::string content =
      line(ts, "a", "claude-haiku", inputOnly(1)) + "\n" +
      line(ts, "a", "claude-haiku", inputOnly(1 << 20)) + "\n" +  // streamed duplicate
      "\n\n" +
      // space after the colon: the quick filter passes it by
      "{\"timestamp\":\"" + ts +
      "\",\"message\":{\"id\":\"b\",\"usage\": {\"input_tokens\":2}}}\n" +
      line("2026-03-14T09:00:00Z", "c", "claude-haiku", inputOnly(1 << 21)) + "\n" +
      line("2026-03-14T10:00:00.000+02:00", "d", "claude-haiku", inputOnly(4)) + "\n" +
      line("2026-03-05T11:59:59.999Z", "e", "claude-haiku", inputOnly(1 << 22)) + "\n" +
      line("2026-03-06T12:00:00.000Z", "f", "claude-haiku", inputOnly(8)) + "\n" +
      // cut short, then whole: only the whole one counts, and the cut one
      // does not use up the id
      line(ts, "g", "claude-haiku", inputOnly(1 << 23)).substr(0, 150) + "\n" +
      line(ts, "g", "claude-haiku", inputOnly(16)) + "\n" +
      line(ts, "h", "claude-haiku", inputOnly(1 << 24)) + "}\n" +  // trailing garbage
      "[" + line(ts, "i", "claude-haiku", inputOnly(1 << 25)) + "]\n" + "{\"timestamp\":\"" + ts +
      "\",\"message\":{\"id\":\"j\",\"usage\":{}},\"usage\":{\"x\":1}," +
      "\"note\":\"\"usage\":{\"}\n" + line(ts, "", "claude-haiku", inputOnly(32)) +
      "\n" +                                                  // no id: never deduplicated
      line(ts, "", "claude-haiku", inputOnly(32)) + "\r\n" +  // CR stays, JSON white space
      "{\"timestamp\":\"" + ts +
      "\",\"message\":{\"id\":\"k\",\"usage\":[1]},\"x\":{\"usage\":{}}}\n" + "{\"timestamp\":\"" +
      ts + "\",\"message\":{\"id\":\"l\"},\"toolUseResult\":{\"usage\":{" +
      "\"input_tokens\":" + std::to_string(1 << 26) + "}}}\n" +
      line(ts, "m", "claude-haiku", inputOnly(128)) + "\n" +
      line(ts, "n", "claude-haiku", inputOnly(1 << 27)).substr(0, 190);  // live, unfinished
  auto path = log("p/session.jsonl", content);

  UsageAggregator aggregator;
  SeenIds seen;
  scanner.scanFile(path.string(), at(-8 * kDay), aggregator, seen);
  DailyUsage today = aggregator.day(kNow);
  EXPECT_EQ(today.tokens, 1 + 4 + 16 + 64 + 128);
  EXPECT_EQ(aggregator.tokensThisWeek(kNow), 1 + 4 + 16 + 64 + 128);  // f is 8 days back
  EXPECT_NEAR(today.cost, (1 + 4 + 16 + 64 + 128) / 1e6, 1e-15);
  EXPECT_EQ(seen, (SeenIds{"a", "d", "f", "g", "m"}));

  // The same ids in another file of the same scan are not booked again.
  auto resumed = log("p/resumed.jsonl", line(ts, "a", "claude-haiku", inputOnly(1 << 28)) + "\n" +
                                            line(ts, "z", "claude-haiku", inputOnly(256)) + "\n");
  scanner.scanFile(resumed.string(), at(-8 * kDay), aggregator, seen);
  EXPECT_EQ(aggregator.day(kNow).tokens, 1 + 4 + 16 + 64 + 128 + 256);
}

TEST_F(ClaudeLogScannerTest, CountsAreTruncatedClampedAndSummedWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    const char* usage;
    std::int64_t input, output, cacheWrite, cacheRead, tokens;
  };
  const Case cases[] = {
      {"fractions truncate toward zero; strings are not numbers",
       R"({"input_tokens":12.9,"output_tokens":-3.7,"cache_creation_input_tokens":"5",)"
       R"("cache_read_input_tokens":1e3})",
       12, -3, 0, 1000, 1009},
      {"huge values clamp; the sum saturates",
       R"({"input_tokens":1e30,"output_tokens":18446744073709551615,"cache_read_input_tokens":1e400})",
       kMax, kMax, 0, kMax, kMax},
      {"huge negatives clamp; underflow is zero",
       R"({"input_tokens":-1e400,"output_tokens":1e-400,)"
       R"("cache_creation_input_tokens":-9223372036854775809})",
       kMin, 0, kMin, 0, kMin},
      {"missing and null count as zero", R"({"input_tokens":null,"output_tokens":7})", 0, 7, 0, 0,
       7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = log("p/" + std::to_string(n++) + ".jsonl",
                    line("2026-03-14T09:00:00.000Z", "a", "claude-opus", c.usage) + "\n");
    UsageAggregator aggregator;
    SeenIds seen;
    scanner.scanFile(path.string(), at(-8 * kDay), aggregator, seen);
    EXPECT_EQ(aggregator.day(kNow).tokens, c.tokens);
    EXPECT_EQ(aggregator.day(kNow).cost,
              ClaudePricing::messageCost(pricing.rate("opus"), c.input, c.output, c.cacheWrite,
                                         c.cacheRead));
  }
}

TEST_F(ClaudeLogScannerTest, SyntheticAndMissingModelsArePricedAsUnknown) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  auto path = log(
      "p/s.jsonl",
      line(ts, "a", "<synthetic>", inputOnly(5)) + "\n" + "{\"timestamp\":\"" + ts +
          "\",\"message\":{\"id\":\"b\",\"usage\":{\"output_tokens\":7}}}\n" + "{\"timestamp\":\"" +
          ts + "\",\"message\":{\"id\":\"c\",\"model\":42,\"usage\":{\"output_tokens\":9}}}\n");
  test::StderrCapture capture;
  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 21);
  EXPECT_EQ(result.costToday, 0.0);
  EXPECT_EQ(capture.text(),
            "kestrov-ai-usage-plugin: no price entry for model 'unknown' \xE2\x80\x94 its tokens "
            "are counted, cost stays $0.\n");
}

TEST_F(ClaudeLogScannerTest, FindsAMarkerThatStraddlesTheSearchWindow) {
  // The file is searched in 8 MiB windows; put the marker across the first
  // window's end, behind one long line without it.
  const std::size_t window = std::size_t{8} << 20;
  std::string booked = line("2026-03-14T09:00:00.000Z", "a", "claude-haiku", inputOnly(3));
  std::size_t markerAt = booked.find("\"usage\":{");
  std::string padding(window - markerAt - 4 - 2, 'x');
  std::string content = "{\"pad\":\"" + padding.substr(9) + "\"}\n" + booked + "\n";
  ASSERT_EQ(content.find("\"usage\":{"), window - 4);
  log("p/big.jsonl", content);
  EXPECT_EQ(scanner.scanUncached(kNow).tokensToday, 3);
}

TEST_F(ClaudeLogScannerTest, WalksTheTreeByNameKindAndAge) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  auto booked = [&](const char* id, int tokens) {
    return line(ts, id, "claude-sonnet", inputOnly(tokens)) + "\n";
  };
  log("-home-user-app/s1.jsonl", booked("a", 1) + booked("b", 2));
  log("-home-user-app/s2.jsonl", booked("a", 1) + booked("c", 4));  // resumed copy of a
  log("-home-user-app/s1/subagents/agent-9f.jsonl", booked("b", 2) + booked("d", 8));
  log("-home-user-app/.hidden/s.jsonl", booked("e", 16));
  log(".trash/s.jsonl", booked("f", 32));
  log("-home-user-app/.s.jsonl", booked("g", 64));
  log("-home-user-app/notes.JSONL", booked("h", 128));
  log("-home-user-app/s.jsonl.bak", booked("i", 256));
  log("-home-user-app/dir.jsonl/inner.jsonl", booked("j", 512));
  // A file last written nine days ago is not opened, whatever it holds.
  auto stale = log("-home-user-app/old.jsonl", booked("k", 1024));
  setModified(stale, at(-9 * kDay));
  // A file written today holds a message of nine days ago: not counted.
  log("-home-user-app/long.jsonl",
      line("2026-03-05T09:00:00.000Z", "l", "claude-sonnet", inputOnly(2048)) + "\n");
  // A link to a log counts (its messages are deduplicated like any copy).
  fs::create_symlink(dir.path() / "config/projects/-home-user-app/s2.jsonl",
                     dir.path() / "config/projects/link.jsonl");

  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 1 + 2 + 4 + 8 + 512);
  EXPECT_EQ(result.tokensThisWeek, 1 + 2 + 4 + 8 + 512);
  EXPECT_NEAR(result.costToday, (1 + 2 + 4 + 8 + 512) * 3.0 / 1e6, 1e-12);
}

TEST_F(ClaudeLogScannerTest, SplitsTodayFromTheWeekInTheLocalZone) {
  test::EnvVar zone{"TZ", "Asia/Tokyo"};  // kNow is 21:00 local
  log("p/s.jsonl",
      line("2026-03-14T14:59:59.999Z", "a", "claude-haiku", inputOnly(1)) + "\n" +  // 23:59 on 3-14
          line("2026-03-13T15:00:00.000Z", "b", "claude-haiku", inputOnly(2)) + "\n" +   // 00:00
          line("2026-03-13T14:59:59.000Z", "c", "claude-haiku", inputOnly(4)) + "\n" +   // 3-13
          line("2026-03-07T15:00:00.000Z", "d", "claude-haiku", inputOnly(8)) + "\n" +   // 3-08
          line("2026-03-07T14:59:59.000Z", "e", "claude-haiku", inputOnly(16)) + "\n" +  // 3-07
          line("2026-03-14T15:00:00.000Z", "f", "claude-haiku", inputOnly(32)) + "\n");  // tomorrow
  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 1 + 2);
  EXPECT_EQ(result.tokensThisWeek, 1 + 2 + 4 + 8);
  EXPECT_NEAR(result.costThisWeek, 15 / 1e6, 1e-15);
}

TEST_F(ClaudeLogScannerTest, CachesTheResultForThirtySeconds) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  log("p/a.jsonl", line(ts, "a", "claude-haiku", inputOnly(1)) + "\n");
  EXPECT_EQ(scanner.scan(kNow).tokensToday, 1);
  log("p/b.jsonl", line(ts, "b", "claude-haiku", inputOnly(2)) + "\n");
  EXPECT_EQ(scanner.scan(at(29)).tokensToday, 1);
  EXPECT_EQ(scanner.scan(at(-600)).tokensToday, 1);  // a clock that went back
  EXPECT_EQ(scanner.scan(at(30)).tokensToday, 3);
  // The dedupe set lives for one scan: the next scan books the same ids.
  EXPECT_EQ(scanner.scan(at(60)).tokensToday, 3);
}

TEST_F(ClaudeLogScannerTest, ChoosesRootsFromTheEnvironment) {
  auto mk = [&](const std::string& relative) {
    fs::create_directories(dir.path() / relative / "projects");
    return (dir.path() / relative).string();
  };
  const std::string home = env.home;
  const std::string a = mk("a");
  fs::create_directories(dir.path() / "empty");
  const std::string dotClaude = mk("home/.claude");
  const std::string dotConfig = mk("home/.config/claude");
  const std::string xdg = mk("xdg/claude");
  mk("home/tilde");

  struct Case {
    const char* name;
    std::optional<std::string> configDir;
    std::optional<std::string> xdgHome;
    std::vector<std::string> expected;
  };
  const std::string root = dir.path().string();
  const std::vector<Case> cases = {
      {"list: only qualifying entries, defaults unused", root + "/empty, " + a, std::nullopt, {a}},
      {"list with none qualifying is empty", root + "/empty", std::nullopt, {}},
      {"same directory twice", a + "," + a + "/." + ",," + root + "//a/../a", std::nullopt, {a}},
      {"relative and tilde", "\t a ,~/tilde", std::nullopt, {root + "/a", home + "/tilde"}},
      {"spaces only means unset", "  \t ", std::nullopt, {dotConfig, dotClaude}},
      {"xdg first, then home", std::nullopt, root + "/xdg ", {xdg, dotClaude}},
      {"blank xdg means unset", std::nullopt, " ", {dotConfig, dotClaude}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.variables.clear();
    if (c.configDir) env.variables["CLAUDE_CONFIG_DIR"] = *c.configDir;
    if (c.xdgHome) env.variables["XDG_CONFIG_HOME"] = *c.xdgHome;
    EXPECT_EQ(scanner.configuredRoots(), c.expected);
  }
}

}  // namespace
}  // namespace kestrov
