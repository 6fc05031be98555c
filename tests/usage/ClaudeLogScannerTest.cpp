/*
 * Tests the log scanner end to end: timestamp parsing, reading one usage line, keeping one record
 * per message id, clamping counts, walking the projects tree, choosing config roots, caching, and
 * the chunked line reader. Most cases write JSONL files under a temporary config directory that
 * CLAUDE_CONFIG_DIR points at. They then either feed chosen files through one Ledger booked into a
 * UsageAggregator (scanFiles) or run the Scanner itself, and compare token totals and costs fixed
 * relative to kNow. Token counts are often distinct powers of two, so a total shows exactly which
 * lines were booked.
 */
#include "usage/ClaudeLogScanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <tuple>

#include "fakes/FakeEnvironment.hpp"
#include "support/EnvVar.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using ClaudeLogScanner::Ledger;
using ClaudeLogScanner::LogFile;
using ClaudeLogScanner::LogListing;
using ClaudeLogScanner::Result;
using ClaudeLogScanner::Scanner;

// 2026-03-14T12:00:00Z, a Saturday.
const TimePoint kNow = fromUnixSeconds(1'773'489'600);
// Seconds in a day; file times and the scan cut-off are placed in whole days from kNow.
constexpr std::int64_t kDay = 86'400;

// Offsets kNow by a signed number of seconds, e.g. at(-8 * kDay) is eight days earlier, the
// cut-off scanFiles uses.
TimePoint at(std::int64_t secondsFromNow) { return kNow + std::chrono::seconds(secondsFromNow); }

// An assistant line as Claude Code writes it (compact), with the usage
// object given whole.
std::string line(const std::string& timestamp, const std::string& id, const std::string& model,
                 const std::string& usage) {
  // An empty id leaves the "id" member out entirely, so the message has nothing to be deduplicated
  // by.
  std::string idMember = id.empty() ? "" : "\"id\":\"" + id + "\",";
  // The usage text is spliced in raw, which lets a case pass malformed or unusual JSON as the
  // usage value.
  return "{\"type\":\"assistant\",\"timestamp\":\"" + timestamp + "\",\"message\":{" + idMember +
         "\"type\":\"message\",\"model\":\"" + model +
         "\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"usage\":" + usage + "}}";
}

// Only input is non-zero, so a booked line adds exactly this number to the token total.
std::string inputOnly(std::int64_t input) {
  return "{\"input_tokens\":" + std::to_string(input) + ",\"output_tokens\":0}";
}

// Sets both access and modification time to the whole second of when, with zero nanoseconds.
void setModified(const fs::path& path, TimePoint when) {
  struct timespec times[2];
  auto seconds = toUnixWholeSeconds(when);
  times[0] = times[1] = {static_cast<time_t>(seconds), 0};
  // An ASSERT inside a void helper returns only from the helper; the calling test goes on running.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets a fresh temporary directory, a fake environment whose home and cwd lie inside it,
// and a scanner over that environment and the default pricing table. Members are built in
// declaration order, so env and pricing exist before scanner takes them.
class ClaudeLogScannerTest : public ::testing::Test {
 protected:
  // UTC makes local days equal UTC days, unless a test sets its own zone.
  test::EnvVar tz{"TZ", "UTC"};
  test::TempDir dir;
  test::FakeEnvironment env;
  ClaudePricing::Table pricing;
  Scanner scanner{env, pricing};

  // Creates config/projects up front, so the root qualifies even in tests that write no log.
  void SetUp() override {
    env.home = (dir.path() / "home").string();
    env.cwd = dir.path().string();
    env.variables["CLAUDE_CONFIG_DIR"] = (dir.path() / "config").string();
    fs::create_directories(dir.path() / "config/projects");
  }
  // Writes a log relative to the projects directory and returns its full path.
  fs::path log(const std::string& relative, const std::string& content) {
    return dir.write("config/projects/" + relative, content);
  }
  // Scans the given files as one scan does (one ledger) and books them.
  UsageAggregator scanFiles(const std::vector<fs::path>& paths) {
    // One ledger for all paths, so an id booked from one file also settles the same id met in a
    // later file, as within one real scan.
    Ledger ledger(pricing);
    // Lines older than the cut-off eight days back are dropped while reading.
    for (const auto& path : paths) Scanner::scanFile(path.string(), at(-8 * kDay), ledger);
    UsageAggregator aggregator;
    // Books the ledger's kept records into days and weeks as seen from kNow.
    ledger.book(aggregator, kNow);
    return aggregator;
  }
};

// Only the form with fractional seconds and either Z or a ±hh:mm offset is accepted. Digits beyond
// milliseconds are cut, not rounded (.123456789123 gives 123 ms), and offsets are applied, so
// 14:00+02:00 lands on 12:00Z. Impossible dates (29 Feb 2025, hour 24, second 60, month 13), a
// lower-case z, an offset without a colon, a space separator, a leading sign and trailing bytes
// are all refused.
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
  // SCOPED_TRACE tags any failure with the text under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ClaudeLogScanner::parseTimestamp(c.text);
    // ASSERT here, since the millisecond check below dereferences the expected optional.
    ASSERT_EQ(parsed.has_value(), c.millis.has_value());
    if (parsed) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count(),
          *c.millis);
    }
  }
}

// Also checks that the cut-off, local offsets, truncated lines, malformed JSON and usage found
// outside the message object are handled per line.
TEST_F(ClaudeLogScannerTest, BooksOnlyQualifyingLines) {
  // Each line's input_tokens is one bit: the token total shows exactly which
  // lines were booked.
  const std::string ts = "2026-03-14T09:00:00.000Z";
  // Refused here: b (space after the colon), c (no fraction), e (before the cut-off), the first
  // cut-short g, h (trailing brace), i (wrapped in brackets), the broken j line, k (usage is an
  // array), l (usage only under toolUseResult) and n (no final line feed).
  const std::string content =
      line(ts, "a", "claude-haiku-4-5", inputOnly(1)) + "\n" +
      line(ts, "a", "claude-haiku-4-5", inputOnly(1 << 20)) + "\n" +  // streamed duplicate
      "\n\n" +
      // space after the colon: the quick filter passes it by
      "{\"timestamp\":\"" + ts +
      "\",\"message\":{\"id\":\"b\",\"usage\": {\"input_tokens\":2}}}\n" +
      line("2026-03-14T09:00:00Z", "c", "claude-haiku-4-5", inputOnly(1 << 21)) + "\n" +
      line("2026-03-14T10:00:00.000+02:00", "d", "claude-haiku-4-5", inputOnly(4)) + "\n" +
      line("2026-03-05T11:59:59.999Z", "e", "claude-haiku-4-5", inputOnly(1 << 22)) + "\n" +
      line("2026-03-06T12:00:00.000Z", "f", "claude-haiku-4-5", inputOnly(8)) + "\n" +
      // cut short, then whole: only the whole one counts, and the cut one
      // does not use up the id
      line(ts, "g", "claude-haiku-4-5", inputOnly(1 << 23)).substr(0, 150) + "\n" +
      line(ts, "g", "claude-haiku-4-5", inputOnly(16)) + "\n" +
      line(ts, "h", "claude-haiku-4-5", inputOnly(1 << 24)) + "}\n" +  // trailing garbage
      "[" + line(ts, "i", "claude-haiku-4-5", inputOnly(1 << 25)) + "]\n" + "{\"timestamp\":\"" +
      ts + "\",\"message\":{\"id\":\"j\",\"usage\":{}},\"usage\":{\"x\":1}," +
      "\"note\":\"\"usage\":{\"}\n" + line(ts, "", "claude-haiku-4-5", inputOnly(32)) +
      "\n" +                                                      // no id: never deduplicated
      line(ts, "", "claude-haiku-4-5", inputOnly(32)) + "\r\n" +  // CR stays, JSON white space
      "{\"timestamp\":\"" + ts +
      "\",\"message\":{\"id\":\"k\",\"usage\":[1]},\"x\":{\"usage\":{}}}\n" + "{\"timestamp\":\"" +
      ts + "\",\"message\":{\"id\":\"l\"},\"toolUseResult\":{\"usage\":{" +
      "\"input_tokens\":" + std::to_string(1 << 26) + "}}}\n" +
      line(ts, "m", "claude-haiku-4-5", inputOnly(128)) + "\n" +
      line(ts, "n", "claude-haiku-4-5", inputOnly(1 << 27)).substr(0, 190);  // live, unfinished
  // The file sits one directory below projects, as a session log would.
  auto path = log("p/session.jsonl", content);

  // The two lines of "a" count once, as the one with more tokens.
  const std::int64_t booked = (1 << 20) + 4 + 16 + 64 + 128;
  // The total is 1<<20 from the larger copy of a, 4 from d (10:00+02:00 is 08:00Z), 16 from the
  // whole g, 64 from the two id-less lines of 32 each, and 128 from m.
  UsageAggregator aggregator = scanFiles({path});
  DailyUsage today = aggregator.day(kNow);
  EXPECT_EQ(today.tokens, booked);
  // f is exactly at the cut-off, eight days back, so it belongs to neither today nor this week.
  EXPECT_EQ(aggregator.tokensThisWeek(kNow), booked);  // f is 8 days back
  // The expected cost is one dollar per million tokens of input for this model.
  EXPECT_NEAR(today.cost, booked / 1e6, 1e-15);

  // The same ids in another file of the same scan count once too.
  auto resumed =
      log("p/resumed.jsonl", line(ts, "a", "claude-haiku-4-5", inputOnly(1 << 19)) + "\n" +
                                 line(ts, "z", "claude-haiku-4-5", inputOnly(256)) + "\n");
  // The resumed a carries 1<<19, less than the 1<<20 already kept, so it changes nothing; only z's
  // 256 is added.
  EXPECT_EQ(scanFiles({path, resumed}).day(kNow).tokens, booked + 256);
}

// Numbers are read as JSON doubles and brought into int64: fractions truncate toward zero, strings
// and null count as zero, magnitudes past the range clamp to its ends, and the token sum saturates
// at the maximum instead of wrapping. Cost is checked against callCost over the same clamped
// counts.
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
       kMin, 0, 0, 0, kMin},
      {"missing and null count as zero", R"({"input_tokens":null,"output_tokens":7})", 0, 7, 0, 0,
       7},
  };
  // Each case writes its own file, since scanFiles reads only the paths it is given.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = log("p/" + std::to_string(n++) + ".jsonl",
                    line("2026-03-14T09:00:00.000Z", "a", "claude-opus-4", c.usage) + "\n");
    UsageAggregator aggregator = scanFiles({path});
    EXPECT_EQ(aggregator.day(kNow).tokens, c.tokens);
    // TokenCounts order is input, output, 5-minute write, 1-hour write, read; with no breakdown,
    // writes go to the 5-minute slot.
    TokenCounts counts{c.input, c.output, c.cacheWrite, 0, c.cacheRead};
    EXPECT_EQ(aggregator.day(kNow).cost,
              ClaudePricing::callCost(*pricing.match("claude-opus-4").row, counts, kNow, false));
  }
}

// Three lines, a synthetic model, no model member and a numeric model, are all booked under the
// name 'unknown'. Their 5 + 7 + 9 = 21 tokens count, their cost stays zero, and exactly one
// warning line is written, not one per line.
TEST_F(ClaudeLogScannerTest, SyntheticAndMissingModelsArePricedAsUnknown) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  auto path = log(
      "p/s.jsonl",
      line(ts, "a", "<synthetic>", inputOnly(5)) + "\n" + "{\"timestamp\":\"" + ts +
          "\",\"message\":{\"id\":\"b\",\"usage\":{\"output_tokens\":7}}}\n" + "{\"timestamp\":\"" +
          ts + "\",\"message\":{\"id\":\"c\",\"model\":42,\"usage\":{\"output_tokens\":9}}}\n");
  // Capture begins before the scan so the warning it prints is caught.
  test::StderrCapture capture;
  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 21);
  EXPECT_EQ(result.costToday, 0.0);
  EXPECT_EQ(capture.text(),
            "kestrov-ai-usage-plugin: no price entry for model 'unknown' \xE2\x80\x94 its tokens "
            "are counted, cost stays $0.\n");
}

// The padding is sized so the nine-byte marker starts four bytes before the 8 MiB boundary. Four
// of its bytes end the first window and five begin the next, so a search of each window alone
// would not see it.
TEST_F(ClaudeLogScannerTest, FindsAMarkerThatStraddlesTheSearchWindow) {
  // The file is searched in 8 MiB windows; put the marker across the first
  // window's end, behind one long line without it.
  const std::size_t window = std::size_t{8} << 20;
  std::string booked = line("2026-03-14T09:00:00.000Z", "a", "claude-haiku-4-5", inputOnly(3));
  std::size_t markerAt = booked.find("\"usage\":{");
  // Prefix length is 8 ("{"pad":"") + (window - markerAt - 6 - 9) + 3 (""}\n"), i.e. window -
  // markerAt - 4; adding markerAt puts the marker at window - 4, as the ASSERT below checks.
  std::string padding(window - markerAt - 4 - 2, 'x');
  std::string content = "{\"pad\":\"" + padding.substr(9) + "\"}\n" + booked + "\n";
  ASSERT_EQ(content.find("\"usage\":{"), window - 4);
  log("p/big.jsonl", content);
  EXPECT_EQ(scanner.scanUncached(kNow).tokensToday, 3);
}

// parseBufferBytes is a free function, so the parse buffers it reports live beyond any one call,
// and the test measures them before and after a file.
TEST_F(ClaudeLogScannerTest, GivesBackTheBuffersOfAHugeLineAfterItsFile) {
  // One line of 6 MiB (a pasted file in a prompt) grows the parse buffers;
  // they must not stay with the process once its file is done.
  const std::string ts = "2026-03-14T09:00:00.000Z";
  std::string huge = "{\"timestamp\":\"" + ts + "\",\"pad\":\"" +
                     std::string(std::size_t{6} << 20, 'x') +
                     "\",\"message\":{\"id\":\"h\",\"model\":\"claude-haiku-4-5\","
                     "\"usage\":" +
                     inputOnly(4) + "}}\n";
  auto path = log("p/huge.jsonl", huge + line(ts, "a", "claude-haiku-4-5", inputOnly(3)) + "\n");

  // Parsing the huge line alone, without its line feed, is what grows the buffers past 6 MiB.
  ASSERT_TRUE(ClaudeLogScanner::parseUsageLine(huge.substr(0, huge.size() - 1)));
  EXPECT_GT(ClaudeLogScanner::parseBufferBytes(), std::size_t{6} << 20);

  // The file books 4 from the huge line and 3 from the short one; once the file is done the
  // buffers are back below 4 MiB.
  UsageAggregator booked = scanFiles({path});
  EXPECT_EQ(booked.day(kNow).tokens, 7);
  EXPECT_LT(ClaudeLogScanner::parseBufferBytes(), std::size_t{4} << 20);
}

// Counted: a, b, c and d (subagents directories are walked, and repeated ids count once) and j (a
// directory whose name ends in .jsonl is entered). Skipped: hidden directories and files, names
// not ending exactly in lower-case .jsonl, a file last modified before the cut-off, and messages
// older than it. The link to s2 adds nothing because its ids were already booked. The cost implies
// three dollars per million input tokens for this model.
TEST_F(ClaudeLogScannerTest, WalksTheTreeByNameKindAndAge) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  // Each call yields one complete assistant line with a trailing line feed.
  auto booked = [&](const char* id, int tokens) {
    return line(ts, id, "claude-sonnet-4-5", inputOnly(tokens)) + "\n";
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
  // Nine days back is past the eight-day cut-off, so the listing leaves the file out by its time
  // alone.
  setModified(stale, at(-9 * kDay));
  // A file written today holds a message of nine days ago: not counted.
  log("-home-user-app/long.jsonl",
      line("2026-03-05T09:00:00.000Z", "l", "claude-sonnet-4-5", inputOnly(2048)) + "\n");
  // A link to a log counts (its messages are deduplicated like any copy).
  fs::create_symlink(dir.path() / "config/projects/-home-user-app/s2.jsonl",
                     dir.path() / "config/projects/link.jsonl");

  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 1 + 2 + 4 + 8 + 512);
  EXPECT_EQ(result.tokensThisWeek, 1 + 2 + 4 + 8 + 512);
  EXPECT_NEAR(result.costToday, (1 + 2 + 4 + 8 + 512) * 3.0 / 1e6, 1e-12);
}

// The listing is sorted by path, and a link is listed under its own path but with the size, device
// and inode of its target, which is what identifies two paths as one file.
TEST_F(ClaudeLogScannerTest, ListsLogsSortedWithTheirIdentityAndSize) {
  auto b = log("b/s.jsonl", "0123456789\n");
  auto a = log("a/s.jsonl", "");
  fs::create_symlink(b, dir.path() / "config/projects/c.jsonl");
  LogListing listing(env);
  // Arguments are the scan time and the cut-off for last modification.
  std::vector<LogFile> files = listing.list(kNow, at(-8 * kDay));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, a.string());
  EXPECT_EQ(files[1].path, b.string());
  EXPECT_EQ(files[2].path, (dir.path() / "config/projects/c.jsonl").string());
  struct stat info {};
  ASSERT_EQ(::stat(b.c_str(), &info), 0);
  // stat on b gives the identity both the file and the link must report.
  for (const LogFile* file : {&files[1], &files[2]}) {  // a link has its target's status
    EXPECT_EQ(file->size, 11);
    EXPECT_EQ(file->device, static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(file->inode, static_cast<std::uint64_t>(info.st_ino));
  }
  // An empty file is still listed, with size zero.
  EXPECT_EQ(files[0].size, 0);
}

// In Tokyo (UTC+9), kNow is 21:00 on 3-14 local. Today takes a and b; the week takes the seven
// local days 3-08 through 3-14, so c and d join it, while e (23:59 on 3-07) and f (00:00 on 3-15)
// fall outside both. The week cost 15/1e6 is one dollar per million input tokens.
TEST_F(ClaudeLogScannerTest, SplitsTodayFromTheWeekInTheLocalZone) {
  // This EnvVar overrides the fixture's UTC for this test.
  test::EnvVar zone{"TZ", "Asia/Tokyo"};  // kNow is 21:00 local
  log("p/s.jsonl",
      line("2026-03-14T14:59:59.999Z", "a", "claude-haiku-4-5", inputOnly(1)) +
          "\n" +  // 23:59 on 3-14
          line("2026-03-13T15:00:00.000Z", "b", "claude-haiku-4-5", inputOnly(2)) + "\n" +  // 00:00
          line("2026-03-13T14:59:59.000Z", "c", "claude-haiku-4-5", inputOnly(4)) + "\n" +  // 3-13
          line("2026-03-07T15:00:00.000Z", "d", "claude-haiku-4-5", inputOnly(8)) + "\n" +  // 3-08
          line("2026-03-07T14:59:59.000Z", "e", "claude-haiku-4-5", inputOnly(16)) + "\n" +  // 3-07
          line("2026-03-14T15:00:00.000Z", "f", "claude-haiku-4-5", inputOnly(32)) +
          "\n");  // tomorrow
  Result result = scanner.scanUncached(kNow);
  EXPECT_EQ(result.tokensToday, 1 + 2);
  EXPECT_EQ(result.tokensThisWeek, 1 + 2 + 4 + 8);
  EXPECT_NEAR(result.costThisWeek, 15 / 1e6, 1e-15);
}

// scan reuses its last result until thirty seconds have passed since it was taken. At 29 seconds,
// and at a clock set back ten minutes, b is not yet seen; at 30 seconds a fresh scan books a and b
// for 3.
TEST_F(ClaudeLogScannerTest, CachesTheResultForThirtySeconds) {
  const std::string ts = "2026-03-14T09:00:00.000Z";
  log("p/a.jsonl", line(ts, "a", "claude-haiku-4-5", inputOnly(1)) + "\n");
  EXPECT_EQ(scanner.scan(kNow).tokensToday, 1);
  log("p/b.jsonl", line(ts, "b", "claude-haiku-4-5", inputOnly(2)) + "\n");
  EXPECT_EQ(scanner.scan(at(29)).tokensToday, 1);
  EXPECT_EQ(scanner.scan(at(-600)).tokensToday, 1);  // a clock that went back
  EXPECT_EQ(scanner.scan(at(30)).tokensToday, 3);
  // The dedupe set lives for one scan: the next scan books the same ids.
  EXPECT_EQ(scanner.scan(at(60)).tokensToday, 3);
}

// CLAUDE_CONFIG_DIR is a comma-separated list. Entries are trimmed, relative ones taken from cwd,
// ~ taken from home, same-directory spellings collapsed, and only entries holding a projects
// directory kept. A blank or unset value falls back to XDG_CONFIG_HOME/claude, else
// home/.config/claude, followed by home/.claude.
TEST_F(ClaudeLogScannerTest, ChoosesRootsFromTheEnvironment) {
  auto mk = [&](const std::string& relative) {
    fs::create_directories(dir.path() / relative / "projects");
    return (dir.path() / relative).string();
  };
  const std::string home = env.home;
  const std::string a = mk("a");
  // "empty" has no projects subdirectory, so it never qualifies as a root.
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
    // Cleared so each case sees only the variables it sets.
    env.variables.clear();
    if (c.configDir) env.variables["CLAUDE_CONFIG_DIR"] = *c.configDir;
    if (c.xdgHome) env.variables["XDG_CONFIG_HOME"] = *c.xdgHome;
    EXPECT_EQ(ClaudeLogScanner::claudeConfigRoots(env), c.expected);
  }
}

// The cache-write breakdown splits the top-level cache_creation_input_tokens: the 1-hour part is
// taken from it and the remainder counts as 5-minute. With 500 top-level and 300 for 1 hour, 200
// are 5-minute, not the 10 listed. A zero top level uses the nested values as given. Iteration
// entries of type advisor_message become separate records under their own model ('unknown' when
// none), with counts clamped as elsewhere; other entries and non-objects are skipped.
TEST(ClaudeUsageLineTest, ReadsCountsCacheLifetimesSpeedAndAdvisorCalls) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::string usage;
    TokenCounts expected;
    bool fast;
    std::vector<std::pair<std::string, TokenCounts>> advisors;
  };
  const std::vector<Case> cases = {
      {"current form: the top-level count split by the breakdown",
       R"({"input_tokens":6,"cache_creation_input_tokens":300,"cache_read_input_tokens":9,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},)"
       R"("output_tokens":7})",
       {6, 7, 100, 200, 9},
       false,
       {}},
      {"older nested-only form: 0 at the top level",
       R"({"input_tokens":1,"cache_creation_input_tokens":0,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":40,"ephemeral_1h_input_tokens":2}})",
       {1, 0, 40, 2, 0},
       false,
       {}},
      {"writes the breakdown leaves unaccounted are 5-minute writes",
       R"({"cache_creation_input_tokens":500,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":300}})",
       {0, 0, 200, 300, 0},
       false,
       {}},
      {"no breakdown: every write a 5-minute write",
       R"({"cache_creation_input_tokens":70})",
       {0, 0, 70, 0, 0},
       false,
       {}},
      {"a breakdown of the wrong type is ignored",
       R"({"cache_creation_input_tokens":70,"cache_creation":[1,2]})",
       {0, 0, 70, 0, 0},
       false,
       {}},
      {"fast mode", R"({"output_tokens":3,"speed":"fast"})", {0, 3, 0, 0, 0}, true, {}},
      {"standard speed", R"({"output_tokens":3,"speed":"standard"})", {0, 3, 0, 0, 0}, false, {}},
      {"advisor calls are their own records; the message's own entry and odd entries are not",
       R"({"input_tokens":5,"output_tokens":1,"iterations":[)"
       R"({"type":"message","input_tokens":5,"output_tokens":1},)"
       R"({"type":"advisor_message","model":"claude-opus-5-5","input_tokens":11,)"
       R"("output_tokens":12,"cache_read_input_tokens":13,"cache_creation_input_tokens":14},)"
       R"(7,"advisor_message",null,[],{"type":"advisor_message","output_tokens":1e40},)"
       R"({"type":"future_kind","input_tokens":99}]})",
       {5, 1, 0, 0, 0},
       false,
       {{"claude-opus-5-5", {11, 12, 14, 0, 13}}, {"unknown", {0, kMax, 0, 0, 0}}}},
      {"iterations of the wrong type are ignored",
       R"({"input_tokens":2,"iterations":{"a":1}})",
       {2, 0, 0, 0, 0},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ClaudeLogScanner::parseUsageLine(
        line("2026-03-14T09:00:00.000Z", "msg_1", "claude-opus-4-6", c.usage));
    ASSERT_TRUE(parsed.has_value());
    // 09:00Z is three hours before kNow.
    EXPECT_EQ(parsed->at, at(-3 * 3600));
    EXPECT_EQ(parsed->id, std::optional<std::string_view>("msg_1"));
    EXPECT_EQ(parsed->call.model, "claude-opus-4-6");
    EXPECT_EQ(parsed->call.fast, c.fast);
    const TokenCounts& got = parsed->call.counts;
    EXPECT_EQ(std::tie(got.input, got.output, got.cacheWrite5m, got.cacheWrite1h, got.cacheRead),
              std::tie(c.expected.input, c.expected.output, c.expected.cacheWrite5m,
                       c.expected.cacheWrite1h, c.expected.cacheRead));
    ASSERT_EQ(parsed->advisors.size(), c.advisors.size());
    for (std::size_t i = 0; i < c.advisors.size(); ++i) {
      const auto& a = parsed->advisors[i].counts;
      const auto& e = c.advisors[i].second;
      EXPECT_EQ(parsed->advisors[i].model, c.advisors[i].first);
      EXPECT_EQ(std::tie(a.input, a.output, a.cacheWrite5m, a.cacheWrite1h, a.cacheRead),
                std::tie(e.input, e.output, e.cacheWrite5m, e.cacheWrite1h, e.cacheRead));
    }
  }
  // A line with no message usage yields no record, and neither does an empty line.
  EXPECT_FALSE(ClaudeLogScanner::parseUsageLine("{\"timestamp\":\"2026-03-14T09:00:00.000Z\"}"));
  EXPECT_FALSE(ClaudeLogScanner::parseUsageLine(""));
}

// For r, the line with the largest output (500) is kept but booked on the day of the first line,
// 3-13 just before midnight. For t, outputs tie at 20, so the line with the larger total (read 50
// over 5) is kept.
TEST_F(ClaudeLogScannerTest, AStreamedMessageCountsOnceAtItsFullestLineOnItsFirstDay) {
  // Three content blocks of one reply, as versions before 2.1.97 log them:
  // placeholder output counts on all but the last. The reply began a moment
  // before midnight (UTC here), so it belongs to yesterday.
  auto usage = [](int output, int read) {
    return "{\"input_tokens\":10,\"cache_read_input_tokens\":" + std::to_string(read) +
           ",\"output_tokens\":" + std::to_string(output) + "}";
  };
  auto path =
      log("p/s.jsonl",
          line("2026-03-13T23:59:59.900Z", "r", "claude-opus-4-5", usage(1, 1000)) + "\n" +
              line("2026-03-14T00:00:00.300Z", "r", "claude-opus-4-5", usage(3, 1000)) + "\n" +
              line("2026-03-14T00:00:02.000Z", "r", "claude-opus-4-5", usage(500, 1000)) + "\n" +
              // equal output: the larger token sum wins
              line("2026-03-14T08:00:00.000Z", "t", "claude-opus-4-5", usage(20, 5)) + "\n" +
              line("2026-03-14T08:00:01.000Z", "t", "claude-opus-4-5", usage(20, 50)) + "\n");
  // A subagent transcript replays the first block of "r" with its own, later
  // time stamp; it changes nothing.
  auto sub = log("p/s/subagents/agent-1.jsonl",
                 line("2026-03-14T00:10:00.000Z", "r", "claude-opus-4-5", usage(1, 1000)) + "\n");
  // One ledger for both files, so the subagent's later copy of r meets the kept one and adds
  // nothing.
  UsageAggregator aggregator = scanFiles({path, sub});
  // r: 10 + 500 + 1000 tokens, $0.00005 + $0.0125 + $0.0005, yesterday.
  DailyUsage yesterday = aggregator.day(at(-12 * 3600 - 1));
  EXPECT_EQ(yesterday.tokens, 1510);
  EXPECT_DOUBLE_EQ(yesterday.cost, 0.01305);
  // t: 10 + 20 + 50 tokens, $0.00005 + $0.0005 + $0.000025, today.
  EXPECT_EQ(aggregator.day(kNow).tokens, 80);
  EXPECT_DOUBLE_EQ(aggregator.day(kNow).cost, 0.000575);
}

// The two identical lines of m count once, advisor call included. The main call is priced at its
// own model and the advisor call at its own, both on the message's day: 1100 + 2050 tokens,
// costing 0.0015 + 0.009 dollars.
TEST_F(ClaudeLogScannerTest, AdvisorCallsArePricedAtTheirOwnModelOnTheMessagesDay) {
  const std::string usage =
      R"({"input_tokens":1000,"output_tokens":100,"iterations":[)"
      R"({"type":"advisor_message","model":"claude-opus-5-5","input_tokens":2000,"output_tokens":50}]})";
  log("p/s.jsonl", line("2026-03-14T09:00:00.000Z", "m", "claude-haiku-4-5", usage) + "\n" +
                       line("2026-03-14T09:00:01.000Z", "m", "claude-haiku-4-5", usage) + "\n");
  ClaudeLogScanner::Breakdown breakdown;
  // Passing a Breakdown asks for per-model rows alongside the totals.
  Result result = scanner.scanUncached(kNow, &breakdown);
  // Haiku 4.5: $0.001 + $0.0005; Opus 5.5: $0.008 + $0.001.
  EXPECT_EQ(result.tokensToday, 1100 + 2050);
  EXPECT_DOUBLE_EQ(result.costToday, 0.0105);
  ASSERT_EQ(breakdown.today.size(), 2u);
  // Rows come in the order the test expects: the main model first, then the advisor's.
  EXPECT_EQ(breakdown.today[0].model, "claude-haiku-4-5");
  EXPECT_EQ(breakdown.today[0].priceKey, "claude-haiku-4-5");
  EXPECT_EQ(breakdown.today[1].model, "claude-opus-5-5");
  EXPECT_EQ(breakdown.today[1].tokens.output, 50);
  EXPECT_DOUBLE_EQ(breakdown.today[1].cost, 0.009);
  EXPECT_EQ(breakdown.week.size(), 2u);
}

// Every substring, empty ones included, must give what rfind gives, so npos when the byte is
// absent.
TEST(ClaudeLogLinesTest, FindsTheLastByteLikeMemrchr) {
  const std::string text = "ab\ncdefghij\nklmnopqrstuvwxyz0123456789";
  for (std::size_t begin = 0; begin < text.size(); ++begin) {
    for (std::size_t end = begin; end <= text.size(); ++end) {
      std::string_view part(text.data() + begin, end - begin);
      EXPECT_EQ(ClaudeLogScanner::findLastByte(part, '\n'), part.rfind('\n'));
      EXPECT_EQ(ClaudeLogScanner::findLastByte(part, 'a'), part.rfind('a'));
    }
  }
  // A byte whose value borrows across the word: 0x01 next to the pattern 0x00.
  std::string binary("\x00\x01\x00\x01\x01\x01\x01\x01\x01\x01", 10);
  // Only index 2 is a zero byte; the 0x01 bytes after it must not be reported.
  EXPECT_EQ(ClaudeLogScanner::findLastByte(binary, '\0'), 2u);
}

// A line is handed out when it holds the marker anywhere, even outside valid JSON. The line feed
// is stripped but a carriage return stays, and a last line without a line feed is handed out too;
// lines without the marker are skipped.
TEST(ClaudeLogLinesTest, HandsOutEveryMarkedLineWhole) {
  const std::string marked = "{\"usage\":{}}";
  const std::string bytes =
      "plain\n" + marked + "\r\n\n{\"x\":1}\n\"usage\":{ first\nlast " + marked;
  std::vector<std::string> lines;
  ClaudeLogScanner::forEachMarkedLine(bytes, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{marked + "\r", "\"usage\":{ first", "last " + marked}));
}

// The lines holding the marker, by a plain split at line feeds; the bytes
// after the last line feed come last, as unfinished.
std::vector<std::pair<std::string, bool>> plainMarkedLines(std::string_view bytes) {
  // Reference for readMarkedLines: each piece is paired with whether a line feed ended it.
  std::vector<std::pair<std::string, bool>> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    bool complete = end != std::string_view::npos;
    if (!complete) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (line.find("\"usage\":{") != std::string_view::npos) lines.emplace_back(line, complete);
    // Skips the line feed; after the last piece end equals size, so a trailing line feed yields no
    // empty piece.
    start = end + 1;
  }
  return lines;
}

// A file read in chunks: lines that cross a chunk's end, one line longer
// than a chunk, and an unfinished last line, against a plain split.
TEST(ClaudeLogLinesTest, ReadsLinesAcrossChunksAsAPlainSplitDoes) {
  test::TempDir dir;
  std::string bytes;
  auto add = [&](std::string text, bool marked) {
    bytes += text + (marked ? "\"usage\":{}\n" : "\n");
  };
  // 3000 lines of 100 to 999 bytes; two lines in three carry the marker.
  for (int i = 0; i < 3000; ++i) add(std::string(100 + (i * 37) % 900, 'a' + i % 26), i % 3 != 0);
  add(std::string(std::size_t{3} << 20, 'L'), true);  // longer than any chunk
  for (int i = 0; i < 500; ++i) add(std::string(1 + (i * 91) % 2000, 'b'), i % 2 == 0);
  // No line feed follows, so this line must come out with complete set to false.
  bytes += "{\"unfinished\":1,\"usage\":{";
  auto path = dir.write("log.jsonl", bytes);

  PositionalFile file = PositionalFile::open(path.string());
  ASSERT_TRUE(file.isOpen());
  // The caller owns the buffer and passes it to each read, so its size after a read shows what the
  // reader kept.
  std::vector<char> buffer;
  // The second start is just past a line feed, so a plain split from there lines up with the
  // reader.
  for (std::size_t from : {std::size_t{0}, bytes.find('\n', bytes.size() / 2) + 1}) {
    SCOPED_TRACE(from);
    std::vector<std::pair<std::string, bool>> lines;
    ClaudeLogScanner::LinesRead read = ClaudeLogScanner::readMarkedLines(
        file, from, file.status().size, buffer,
        [&](std::string_view l, bool complete) { lines.emplace_back(std::string(l), complete); });
    EXPECT_TRUE(lines == plainMarkedLines(std::string_view(bytes).substr(from)));
    EXPECT_TRUE(read.whole);
    EXPECT_EQ(read.end, bytes.size());
    EXPECT_EQ(read.completeEnd, bytes.rfind('\n') + 1);
    EXPECT_LE(buffer.size(), std::size_t{1} << 20);  // the long line's room is given back
  }
}

TEST(ClaudeLogLinesTest, AFileCutWhileReadEndsItsReadCleanly) {
  // Cut from within the first chunk's lines, so the next read finds the file
  // shorter than it was when opened (a mapping would fault here).
  test::TempDir dir;
  const std::string unit = std::string(990, 'x') + "\"usage\":{}\n";  // 1 KiB lines
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += unit;
  auto path = dir.write("log.jsonl", bytes);
  const std::size_t cutAt = 1500 * unit.size() + 200;  // mid-line, past the first chunk

  PositionalFile file = PositionalFile::open(path.string());
  ASSERT_TRUE(file.isOpen());
  std::vector<char> buffer;
  std::size_t complete = 0, partial = 0;
  ClaudeLogScanner::LinesRead read = ClaudeLogScanner::readMarkedLines(
      file, 0, file.status().size, buffer, [&](std::string_view l, bool whole) {
        // The first line handed out truncates the file, after the reader has already sized its
        // read from the file status.
        if (complete == 0 && partial == 0) {
          ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cutAt)), 0);
        }
        (whole ? complete : partial) += 1;
        // Complete lines come without their line feed, 1000 bytes; a partial one would be the 200
        // bytes left.
        EXPECT_EQ(whole ? unit.size() - 1 : 200u, l.size());
      });
  EXPECT_FALSE(read.whole);
  EXPECT_EQ(complete, 1500u);
  EXPECT_EQ(partial, 0u);  // the 200 bytes left of the cut line lack the marker
  EXPECT_EQ(read.completeEnd, 1500 * unit.size());
  EXPECT_EQ(read.end, cutAt);
}

// The open must return a closed file instead of blocking, and a scan that meets the FIFO books
// nothing.
TEST_F(ClaudeLogScannerTest, SkipsAFifoPutWhereALogWasWithoutWaiting) {
  // Between the listing and the open a log was replaced by a FIFO with no
  // writer: a plain open would wait for one forever.
  const fs::path fifo = dir.path() / "config/projects/p/gone.jsonl";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(PositionalFile::open(fifo.string()).isOpen());
  EXPECT_EQ(scanFiles({fifo}).day(kNow).tokens, 0);
}

}  // namespace
}  // namespace kestrov
