/*
 * Tests the usage report's argument parsing and its watch loop. parseArguments yields either
 * options or an error text naming the bad value. The fixture points the environment at a temporary
 * directory holding a SQLite message table, then runs UsageReport::run with a clock, a sleeper and
 * a line callback. Each output line is parsed as JSON, and the tests check how many lines appear,
 * how long the loop sleeps between rounds, and that it stops when writing fails.
 */
#include "report/UsageReport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "fakes/FakeSleeper.hpp"
#include "platform/SqliteDatabase.hpp"
#include "support/EnvVar.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

using UsageReport::Options;
using UsageReport::parseArguments;

// --watch accepts seconds above 0 and up to 86400, fractions included. --rounds needs a whole
// number above 0 and is only valid with --watch. --now takes seconds since 1970. The --key=value
// form is not recognised. A missing value is reported as "nothing".
TEST(UsageReportArgumentsTest, AcceptsTheOptionsAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<std::string_view> arguments;
    const char* error;  // nullptr when the arguments are good
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"watch with rounds", {"--watch", "5", "--rounds", "3"}, nullptr},
      {"fractional interval", {"--watch", "0.25"}, nullptr},
      {"everything", {"--by-model", "--now", "1749556800", "--watch", "86400"}, nullptr},
      {"zero",
       {"--watch", "0"},
       "--watch takes a number of seconds above 0 and at most 86400, not '0'"},
      {"negative",
       {"--watch", "-5"},
       "--watch takes a number of seconds above 0 and at most 86400, not '-5'"},
      {"not a number",
       {"--watch", "soon"},
       "--watch takes a number of seconds above 0 and at most 86400, not 'soon'"},
      {"nan",
       {"--watch", "nan"},
       "--watch takes a number of seconds above 0 and at most 86400, not 'nan'"},
      {"too long",
       {"--watch", "86401"},
       "--watch takes a number of seconds above 0 and at most 86400, not '86401'"},
      {"missing interval",
       {"--watch"},
       "--watch takes a number of seconds above 0 and at most 86400, not nothing"},
      {"zero rounds",
       {"--watch", "1", "--rounds", "0"},
       "--rounds takes a whole number above 0, not '0'"},
      {"negative rounds",
       {"--watch", "1", "--rounds", "-2"},
       "--rounds takes a whole number above 0, not '-2'"},
      {"fractional rounds",
       {"--watch", "1", "--rounds", "2.5"},
       "--rounds takes a whole number above 0, not '2.5'"},
      {"missing rounds",
       {"--watch", "1", "--rounds"},
       "--rounds takes a whole number above 0, not nothing"},
      {"rounds without watch", {"--rounds", "2"}, "--rounds is for --watch SECONDS"},
      {"bad now", {"--now", "noon"}, "--now takes seconds since 1970, not 'noon'"},
      {"unknown", {"--watch=5"}, "unknown argument '--watch=5' (try --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageReport::ParsedArguments parsed = parseArguments(c.arguments);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.options) << parsed.error;
    } else {
      EXPECT_FALSE(parsed.options);
      EXPECT_EQ(parsed.error, c.error);
    }
  }
  // The fractional interval and the round count are kept exactly as given.
  Options watch = *parseArguments({"--watch", "2.5", "--rounds", "4"}).options;
  EXPECT_EQ(watch.watchInterval->count(), 2.5);
  EXPECT_EQ(*watch.rounds, 4);
}

// 2025-06-10 12:00:00 UTC.
constexpr std::int64_t kNowMs = 1'749'556'800'000;

class UsageReportWatchTest : public ::testing::Test {
 protected:
  UsageReportWatchTest() {
    // Both data directories are placed in the temporary directory; these tests write nothing to
    // the config one, whose report line shows 0 tokens today.
    environment.variables["OPENCODE_DATA_DIR"] = dir.path().string();
    environment.variables["CLAUDE_CONFIG_DIR"] = (dir.path() / "claude").string();
    database = SqliteDatabase::openReadWrite((dir.path() / "opencode.db").string());
    // WAL mode plus the message table with the columns that addMessage fills.
    EXPECT_TRUE(database &&
                database->execute("PRAGMA journal_mode=WAL; CREATE TABLE message (id TEXT PRIMARY "
                                  "KEY, session_id TEXT, time_created INTEGER, time_updated "
                                  "INTEGER, data TEXT);"));
  }

  // One hosted assistant message of 10 tokens at the clock's time.
  void addMessage() {
    // Parameters in order: id, the fixed session 's', created and updated times in milliseconds,
    // and the JSON data.
    auto insert = database->prepare("INSERT INTO message VALUES (?, 's', ?, ?, ?)");
    ASSERT_TRUE(insert);
    // The clock's current time in milliseconds, so messages added while sleeping carry the later
    // time.
    std::int64_t atMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
            .count();
    // The pre-incremented counter keeps each id unique under the primary key.
    insert->bindText(1, "msg_" + std::to_string(++added));
    insert->bindInt64(2, atMs);
    insert->bindInt64(3, atMs);
    insert->bindText(4, R"({"role":"assistant","providerID":"opencode","cost":0.5,)"
                        R"("tokens":{"total":10}})");
    ASSERT_EQ(insert->step(), SqliteStatement::Step::Done);
  }

  // Runs the report and returns its lines.
  std::vector<nlohmann::json> run(const Options& options, bool* ok = nullptr) {
    // Pricing is loaded from the same environment on each run.
    ClaudePricing::Table pricing = ClaudePricing::loadTable(environment);
    UsageReport::Reporter reporter(environment, pricing);
    std::vector<nlohmann::json> lines;
    // The callback rejects any line feed, parses the line as one JSON object, lets a test act
    // through onLine, and reports failure when failOutput is set.
    bool result = UsageReport::run(options, reporter, clock, sleeper, [&](const std::string& line) {
      EXPECT_EQ(line.find('\n'), std::string::npos);
      lines.push_back(nlohmann::json::parse(line));
      if (onLine) onLine();
      return !failOutput;
    });
    if (ok != nullptr) *ok = result;
    return lines;
  }

  // A fixed time zone keeps the day containing kNowMs the same wherever the tests run.
  test::EnvVar tz{"TZ", "UTC"};
  test::TempDir dir;
  test::FakeEnvironment environment;
  test::FakeClock clock{TimePoint(std::chrono::milliseconds(kNowMs))};
  test::FakeSleeper sleeper{clock};
  std::optional<SqliteDatabase> database;
  std::function<void()> onLine;
  bool failOutput = false;
  int added = 0;
};

// Each round reads again, even one second after the last (the widgets'
// 30-second cache does not apply), and prints the one-shot report's object.
TEST_F(UsageReportWatchTest, PrintsOneReportPerRoundWithWhatChangedSince) {
  // One message exists before the first round and onSleep adds one per wait, so the rounds see 10,
  // 20 and 30 tokens.
  addMessage();
  sleeper.onSleep = [this] { addMessage(); };
  std::vector<nlohmann::json> lines =
      run(*parseArguments({"--watch", "1", "--rounds", "3"}).options);
  ASSERT_EQ(lines.size(), 3u);
  // Three rounds need two waits; none follows the last round.
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{1.0, 1.0}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["opencode"]["tokensToday"], 10 * static_cast<int>(i + 1));
    EXPECT_EQ(lines[i]["opencode"]["series"].size(), 14u);
    EXPECT_EQ(lines[i]["claude"]["tokensToday"], 0);
  }
  // Without --watch: one line, no wait.
  sleeper.sleeps.clear();
  EXPECT_EQ(run(Options{}).size(), 1u);
  EXPECT_TRUE(sleeper.sleeps.empty());
}

// The next round starts one interval after the last one started: a slow
// round shortens the wait, and one slower than the interval is followed at
// once.
TEST_F(UsageReportWatchTest, KeepsASteadyBeat) {
  // With a 5 s interval: the first round takes 2 s, so the wait is 3. The second takes 7, longer
  // than the interval, so it is followed at once. The third takes 0 and waits 5. The fourth is the
  // last and is not followed by a wait.
  std::vector<double> roundTimes = {2.0, 7.0, 0.0};
  std::size_t round = 0;
  onLine = [&] {
    if (round < roundTimes.size()) clock.advance(Seconds(roundTimes[round++]));
  };
  run(*parseArguments({"--watch", "5", "--rounds", "4"}).options);
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{3.0, 5.0}));
}

TEST_F(UsageReportWatchTest, StopsWhenTheOutputFails) {
  // The first line's write fails, so run returns false after one line without sleeping, even
  // though no --rounds limit is given.
  failOutput = true;
  bool ok = true;
  EXPECT_EQ(run(*parseArguments({"--watch", "5"}).options, &ok).size(), 1u);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(sleeper.sleeps.empty());
}

}  // namespace
}  // namespace kestrov
