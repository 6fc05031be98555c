// A scanner that keeps what it read between scans against a fresh scanner's
// full read of the same files, after every change a log tree goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "support/EnvVar.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using ClaudeLogScanner::Result;
using ClaudeLogScanner::Scanner;

// 2026-03-14T12:00:00Z.
const TimePoint kStart = fromUnixSeconds(1'773'489'600);

class ClaudeRescanTest : public ::testing::Test {
 protected:
  test::EnvVar tz{"TZ", "Europe/Berlin"};
  test::TempDir dir;
  test::FakeEnvironment env;
  test::FakeClock clock{kStart};
  ClaudePricing::Table pricing;
  test::StderrCapture quiet;  // pricing warnings for the unknown models
  fs::path projects;
  // Each write stamps its file one nanosecond after the last, as a real
  // clock would tell consecutive writes apart.
  std::int64_t writes = 0;

  void SetUp() override {
    env.home = (dir.path() / "home").string();
    env.variables["CLAUDE_CONFIG_DIR"] = (dir.path() / "config").string();
    projects = dir.path() / "config/projects";
    fs::create_directories(projects);
  }

  void stamp(const fs::path& path, TimePoint when) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(nanos.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void touch(const fs::path& path) {
    stamp(path, clock.now() + std::chrono::nanoseconds(++writes));
  }

  void append(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    touch(path);
  }

  // The result of a fresh scanner, which reads every file whole.
  Result coldScan() { return Scanner(env, pricing).scanUncached(clock.now()); }
  // The same files read line by line into one ledger, which then picks each
  // message from all of its lines at once rather than file by file.
  Result lineByLineScan() {
    Scanner scanner(env, pricing);
    TimePoint now = clock.now();
    TimePoint since = LocalCalendar().addingDays(now, -8);
    ClaudeLogScanner::Ledger ledger(pricing);
    for (const std::string& path : scanner.filesToScan(now)) Scanner::scanFile(path, since, ledger);
    UsageAggregator aggregator;
    ledger.book(aggregator, now);
    return aggregator.summary(now);
  }
};

void expectSame(const Result& kept, const Result& cold) {
  EXPECT_EQ(kept.tokensToday, cold.tokensToday);
  EXPECT_EQ(kept.tokensThisWeek, cold.tokensThisWeek);
  EXPECT_EQ(kept.costToday, cold.costToday);
  EXPECT_EQ(kept.costThisWeek, cold.costThisWeek);
}

// Random appends (lines finished by a later write too), truncations,
// replacements, renames, deletions, files ageing out of the look-back, days
// passing, and message ids shared between files, in a fixed pseudo-random
// sequence.
TEST_F(ClaudeRescanTest, EveryScanEqualsAFullReadOfTheSameFiles) {
  constexpr std::uint64_t kFirstState = 0x6b657374726f7631;
  std::mt19937_64 random(kFirstState);
  auto below = [&](std::uint64_t n) { return random() % n; };

  const char* models[] = {"claude-opus-4-5", "claude-haiku-4-5", "claude-sonnet-4-5", "<synthetic>",
                          "gpt-4o"};
  auto logLine = [&]() {
    // Few ids, small counts: the same message in several files and lines that
    // tie on output and sum are common.
    TimePoint at = clock.now() - std::chrono::minutes(below(12 * 24 * 60));
    auto seconds = toUnixWholeSeconds(at);
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(below(1000)));
    std::string id = below(8) == 0 ? "" : "\"id\":\"msg_" + std::to_string(below(40)) + "\",";
    std::string usage = "{\"input_tokens\":" + std::to_string(below(4) * 1000) +
                        ",\"output_tokens\":" + std::to_string(below(3) * 100) +
                        ",\"cache_read_input_tokens\":" + std::to_string(below(3) * 5000);
    if (below(5) == 0) usage += ",\"speed\":\"fast\"";
    if (below(6) == 0) {
      usage += ",\"iterations\":[{\"type\":\"advisor_message\",\"model\":\"" +
               std::string(models[below(3)]) +
               "\",\"input_tokens\":" + std::to_string(below(3) * 700) + ",\"output_tokens\":30}]";
    }
    usage += "}";
    if (below(20) == 0)
      return std::string("{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n");
    return "{\"type\":\"assistant\",\"timestamp\":\"" + std::string(stamp) + "\",\"message\":{" +
           id + "\"model\":\"" + models[below(5)] + "\",\"usage\":" + usage + "}}\n";
  };

  // A price change in the middle of the run: a message's cost depends on
  // the time of its earliest line, wherever that line is.
  std::string fault;
  auto changed = ClaudePricing::Table::parse(R"({"rows": [{"keys": ["claude-haiku-4-5"],
      "prices": [{"input": 1, "output": 5, "cacheWrite5m": 1.25, "cacheWrite1h": 2, "cacheRead": 0.1},
                 {"from": "2026-03-20", "input": 3, "output": 7, "cacheWrite5m": 1.25,
                  "cacheWrite1h": 2, "cacheRead": 0.3}]}]})",
                                             fault);
  ASSERT_TRUE(changed) << fault;
  pricing.overlay(*changed);

  std::vector<fs::path> paths;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 3; ++f) {
      paths.push_back(projects / ("p" + std::to_string(d)) / ("s" + std::to_string(f) + ".jsonl"));
    }
  }
  // The rest of a line cut in two, to be written by the next append.
  std::map<fs::path, std::string> unfinished;

  Scanner scanner(env, pricing);
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const fs::path& path = paths[below(paths.size())];
    const bool exists = fs::exists(path);
    switch (exists ? below(10) : 0) {
      case 0:
      case 1:
      case 2: {  // append whole lines, finishing a cut one first
        std::string bytes = unfinished[path];
        unfinished.erase(path);
        for (std::uint64_t n = below(4) + 1; n > 0; --n) bytes += logLine();
        append(path, bytes);
        break;
      }
      case 3: {  // append a line cut in two: Claude Code is still writing it
        std::string line = logLine();
        std::size_t cut = below(line.size() - 1) + 1;
        append(path, unfinished[path] + line.substr(0, cut));
        unfinished[path] = line.substr(cut);
        break;
      }
      case 4: {  // truncate, often in the middle of a line,
        auto size = fs::file_size(path);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(below(size + 1))), 0);
        touch(path);
        unfinished.erase(path);
        // and often written on past the old end before the next scan
        if (below(2) == 0) {
          std::string bytes;
          while (bytes.size() < size) bytes += logLine();
          append(path, bytes);
        }
        break;
      }
      case 5: {  // replace with other content: a new file in its place
        fs::path fresh = path.string() + ".new";
        std::string bytes;
        for (std::uint64_t n = below(4); n > 0; --n) bytes += logLine();
        std::ofstream(fresh, std::ios::binary) << bytes;
        fs::rename(fresh, path);
        touch(path);
        unfinished.erase(path);
        break;
      }
      case 6: {  // rename over another name
        const fs::path& other = paths[below(paths.size())];
        if (other == path) break;
        fs::create_directories(other.parent_path());
        fs::rename(path, other);
        unfinished.erase(other);
        if (unfinished.count(path)) unfinished[other] = unfinished[path];
        unfinished.erase(path);
        break;
      }
      case 7:  // delete
        fs::remove(path);
        unfinished.erase(path);
        break;
      case 8:  // last written nine days ago: out of the look-back
        stamp(path, clock.now() - std::chrono::hours(9 * 24));
        break;
      case 9:  // time passes, often across midnight
        clock.advance(Seconds(static_cast<double>(below(30 * 3600))));
        break;
    }
    if (below(3) == 0) continue;  // several changes between some scans
    Result kept = scanner.scanUncached(clock.now());
    expectSame(kept, coldScan());
    expectSame(kept, lineByLineScan());
    if (HasFailure()) return;
  }
}

// A line appended to a file can change a message the file already holds:
// its best line (and so its cost) or its earliest time (and so its day).
TEST_F(ClaudeRescanTest, AppendedLinesChangeMessagesTheFileAlreadyHolds) {
  auto line = [](const char* time, int output) {
    return "{\"timestamp\":\"2026-03-" + std::string(time) +
           "Z\",\"message\":{\"id\":\"a\",\"model\":\"claude-sonnet-4-5\",\"usage\":"
           "{\"input_tokens\":1000,\"output_tokens\":" +
           std::to_string(output) + "}}}\n";
  };
  const fs::path path = projects / "p/s.jsonl";
  append(path, line("14T09:00:00.000", 100));
  Scanner scanner(env, pricing);
  scanner.scanUncached(clock.now());
  for (const std::string& next : {line("14T09:00:01.000", 300), line("13T09:00:00.000", 10)}) {
    append(path, next);
    Result kept = scanner.scanUncached(clock.now());
    expectSame(kept, coldScan());
    expectSame(kept, lineByLineScan());
  }
}

TEST_F(ClaudeRescanTest, ReadsOnlyTheBytesAppendedSinceTheLastScan) {
  const std::string line =
      "{\"timestamp\":\"2026-03-14T09:00:00.000Z\",\"message\":{\"id\":\"a\",\"model\":"
      "\"claude-haiku-4-5\",\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n";
  const fs::path path = projects / "p/s.jsonl";
  append(path, line + line);
  Scanner scanner(env, pricing);
  EXPECT_EQ(scanner.scanUncached(clock.now()).tokensToday, 6);
  EXPECT_EQ(scanner.bytesRead(), 2 * line.size());

  // Unchanged: not read at all.
  scanner.scanUncached(clock.now());
  EXPECT_EQ(scanner.bytesRead(), 2 * line.size());

  // Grown, with half a line still being written: only the new bytes are
  // read, and the unfinished line again once it is done.
  const std::string next =
      "{\"timestamp\":\"2026-03-14T09:01:00.000Z\",\"message\":{\"id\":\"b\","
      "\"model\":\"claude-haiku-4-5\",\"usage\":{\"input_tokens\":7}}}\n";
  append(path, next.substr(0, 40));
  EXPECT_EQ(scanner.scanUncached(clock.now()).tokensToday, 6);
  EXPECT_EQ(scanner.bytesRead(), 2 * line.size() + 40);
  append(path, next.substr(40));
  EXPECT_EQ(scanner.scanUncached(clock.now()).tokensToday, 13);
  EXPECT_EQ(scanner.bytesRead(), 2 * line.size() + 40 + next.size());

  // Rewritten from the start, the same up to the old end but for its first
  // line's time, and longer: read whole.
  std::string other = line;
  other.replace(other.find("09:00"), 5, "08:00");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << other << other << next << line;
  touch(path);
  const std::uint64_t before = scanner.bytesRead();
  EXPECT_EQ(scanner.scanUncached(clock.now()).tokensToday, 13);
  EXPECT_EQ(scanner.bytesRead() - before, fs::file_size(path));
}

}  // namespace
}  // namespace kestrov
