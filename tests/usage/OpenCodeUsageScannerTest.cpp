#include "usage/OpenCodeUsageScanner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "fakes/FakeEnvironment.hpp"
#include "platform/SqliteDatabase.hpp"
#include "support/EnvVar.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using OpenCodeUsageScanner::Result;
using OpenCodeUsageScanner::Scanner;

// 2025-06-10 12:00:00 UTC, as OpenCode stores instants: milliseconds.
constexpr std::int64_t kNowMs = 1'749'556'800'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
const TimePoint kNow = TimePoint(std::chrono::milliseconds(kNowMs));

// The `data` document of one message, shaped like OpenCode's.
std::string message(std::string_view role, std::string_view provider, std::optional<double> cost,
                    std::optional<std::int64_t> total, std::int64_t created = kNowMs) {
  nlohmann::json data = {
      {"role", role},           {"time", {{"created", created}}},
      {"modelID", "kimi-k2.5"}, {"providerID", provider},
      {"mode", "build"},        {"path", {{"cwd", "/home/user/p"}, {"root", "/home/user/p"}}}};
  if (cost) data["cost"] = *cost;
  nlohmann::json tokens = {
      {"input", 512}, {"output", 388}, {"reasoning", 96}, {"cache", {{"read", 1}, {"write", 0}}}};
  if (total) tokens["total"] = *total;
  data["tokens"] = tokens;
  return data.dump();
}

std::string assistant(std::string_view provider, double cost, std::int64_t total,
                      std::int64_t created = kNowMs) {
  return message("assistant", provider, cost, total, created);
}

// An assistant row of OpenCode 2's session_message: the role is the row's
// type, the provider sits under "model", and the tokens carry no total.
std::string assistantV2(std::string_view provider, double cost, std::int64_t input,
                        std::int64_t output, std::int64_t reasoning, std::int64_t read,
                        std::int64_t write) {
  nlohmann::json data = {
      {"agent", "build"},
      {"model", {{"id", "kimi-k2.5"}, {"providerID", provider}, {"variant", "default"}}},
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", "done"}}})},
      {"cost", cost},
      {"tokens",
       {{"input", input},
        {"output", output},
        {"reasoning", reasoning},
        {"cache", {{"read", read}, {"write", write}}}}}};
  return data.dump();
}

// The tables as OpenCode creates them (its generated schema, as quoted in
// public issue threads about OpenCode 2's storage).
constexpr const char* kSessionTable =
    "CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL,"
    " `slug` text NOT NULL, `directory` text NOT NULL, `title` text NOT NULL,"
    " `version` text NOT NULL, `time_created` integer NOT NULL, `time_updated` integer NOT NULL);";
constexpr const char* kMessageTable =
    "CREATE TABLE `message` (\n\t`id` text PRIMARY KEY,\n\t`session_id` text NOT NULL,\n"
    "\t`time_created` integer NOT NULL,\n\t`time_updated` integer NOT NULL,\n"
    "\t`data` text NOT NULL,\n\tCONSTRAINT `fk_message_session_id_session_id_fk` FOREIGN KEY "
    "(`session_id`) REFERENCES `session`(`id`) ON DELETE CASCADE\n);";
constexpr const char* kSessionMessageTable =
    "CREATE TABLE `session_message` (\n  `id` text PRIMARY KEY,\n  `session_id` text NOT NULL,\n"
    "  `type` text NOT NULL,\n  `seq` integer NOT NULL,\n  `time_created` integer NOT NULL,\n"
    "  `time_updated` integer NOT NULL,\n  `data` text NOT NULL,\n"
    "  CONSTRAINT `fk_session_message_session_id_session_id_fk` FOREIGN KEY (`session_id`) "
    "REFERENCES `session`(`id`) ON DELETE CASCADE\n);";

// Which of OpenCode's message tables a database holds: 1.x, a fresh 2.x, or
// one upgraded from 1.x to 2.x; or, for Existing, those it already has.
enum class Tables { Message, SessionMessage, Both, Neither, Existing };

// An OpenCode database built the way OpenCode keeps it: WAL journal, its own
// tables. The connection stays open (a running OpenCode) until close().
class OpenCodeDb {
 public:
  explicit OpenCodeDb(const fs::path& path, Tables tables = Tables::Message)
      : db_(SqliteDatabase::openReadWrite(path.string())) {
    EXPECT_TRUE(db_);
    // OpenCode's own settings (WAL, no sync per commit); written pages stay
    // in the -wal file, as between OpenCode's checkpoints.
    std::string ddl =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;";
    if (tables != Tables::Existing) ddl += kSessionTable;
    if (tables == Tables::Message || tables == Tables::Both) ddl += kMessageTable;
    if (tables == Tables::SessionMessage || tables == Tables::Both) ddl += kSessionMessageTable;
    EXPECT_TRUE(db_->execute(ddl));
  }
  // A row of the 1.x table `message`.
  void insert(std::int64_t created, std::string_view data, std::string id = "") {
    auto statement = db_->prepare("INSERT INTO message VALUES (?, 'ses_1', ?, ?, ?)");
    ASSERT_TRUE(statement);
    statement->bindText(1, id.empty() ? "msg_" + std::to_string(next_++) : id);
    statement->bindInt64(2, created);
    statement->bindInt64(3, created);
    statement->bindText(4, data);
    ASSERT_EQ(statement->step(), SqliteStatement::Step::Done);
  }
  void insert(std::string_view data) { insert(kNowMs, data); }
  // A row of the 2.x table `session_message`.
  void insertV2(std::string_view type, std::string_view data, std::string id = "",
                std::int64_t created = kNowMs) {
    auto statement = db_->prepare("INSERT INTO session_message VALUES (?, 'ses_1', ?, ?, ?, ?, ?)");
    ASSERT_TRUE(statement);
    statement->bindText(1, id.empty() ? "msg_" + std::to_string(next_++) : id);
    statement->bindText(2, type);
    statement->bindInt64(3, next_);
    statement->bindInt64(4, created);
    statement->bindInt64(5, created + 5000);
    statement->bindText(6, data);
    ASSERT_EQ(statement->step(), SqliteStatement::Step::Done);
  }
  SqliteDatabase& connection() { return *db_; }
  void close() { db_.reset(); }

 private:
  std::optional<SqliteDatabase> db_;
  int next_ = 0;
};

DailyUsage scanOne(const fs::path& path, std::int64_t cutoffMs = kNowMs - kHourMs) {
  UsageAggregator aggregator;
  Scanner::scanDatabase(path.string(), cutoffMs, aggregator);
  return aggregator.day(kNow);
}

class OpenCodeUsageScannerTest : public ::testing::Test {
 protected:
  OpenCodeUsageScannerTest() { environment.variables["OPENCODE_DATA_DIR"] = dir.path().string(); }
  test::EnvVar tz{"TZ", "UTC"};
  test::TempDir dir;
  test::FakeEnvironment environment;
};

TEST(OpenCodeDataDirectoryTest, FollowsTheVariablesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> dataDir;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "/home/tester/.local/share/opencode"},
      {"own variable, nothing appended", "~/oc", "/xdg", "/home/tester/oc"},
      {"own variable trimmed", " \t/data/oc\u00a0", std::nullopt, "/data/oc"},
      {"blank own variable falls through", "   ", "~/data", "/home/tester/data/opencode"},
      {"empty XDG falls through", "", "", "/home/tester/.local/share/opencode"},
      {"line breaks are not trimmed", "\n/x", std::nullopt, "\n/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEnvironment environment;
    if (c.dataDir) environment.variables["OPENCODE_DATA_DIR"] = *c.dataDir;
    if (c.xdg) environment.variables["XDG_DATA_HOME"] = *c.xdg;
    EXPECT_EQ(Scanner(environment).dataDirectory(), c.expected);
  }
}

TEST_F(OpenCodeUsageScannerTest, DatabasePathsKeepOnlyOpencodeDbFilesSorted) {
  for (const char* name : {"opencode.db", "opencode.db-wal", "opencode.db-shm", "opencode-old.db",
                           "Opencode.db", "other.db", "opencode.db.bak", "opencode-local.db"}) {
    dir.write(name, "");
  }
  // Neither a directory nor a FIFO of that name is a database; a FIFO would
  // block the open.
  fs::create_directory(dir.path() / "opencode-dir.db");
  ASSERT_EQ(::mkfifo((dir.path() / "opencode-fifo.db").c_str(), 0600), 0);
  std::string d = dir.path().string();
  EXPECT_EQ(Scanner(environment).databasePaths(),
            (std::vector<std::string>{d + "/opencode-local.db", d + "/opencode-old.db",
                                      d + "/opencode.db"}));

  environment.variables["OPENCODE_DATA_DIR"] = (dir.path() / "missing").string();
  EXPECT_TRUE(Scanner(environment).databasePaths().empty());
}

TEST_F(OpenCodeUsageScannerTest, CountsOnlyHostedAssistantMessagesSinceTheCutoff) {
  const std::int64_t cutoff = kNowMs - kHourMs;
  OpenCodeDb db(dir.path() / "opencode.db");
  db.insert(assistant("opencode", 1.0, 100));
  db.insert(assistant("opencode-go", 2.0, 200));
  db.insert(cutoff, assistant("opencode", 4.0, 400));          // exactly at the cutoff
  db.insert(cutoff - 1, assistant("opencode", 1000.0, 1000));  // a millisecond before
  db.insert(message("user", "opencode", 1000.0, 1000));
  db.insert(assistant("anthropic", 1000.0, 1000));
  db.insert(assistant("OpenCode", 1000.0, 1000));
  db.insert("{not json");
  db.insert(assistant("opencode", -0.5, 1000));  // whole row dropped
  db.insert(R"({"role":"assistant","providerID":"opencode","cost":1e999,"tokens":{"total":9}})");
  db.insert(assistant("opencode", 8.0, -7));                           // cost only
  db.insert(assistant("opencode", 0.0, 5'000'000'000'000));            // capped at 10^12
  db.insert(message("assistant", "opencode", std::nullopt, 16));       // no cost: 0
  db.insert(message("assistant", "opencode-go", 16.0, std::nullopt));  // no total: the kinds
  DailyUsage usage = scanOne(dir.path() / "opencode.db", cutoff);
  EXPECT_EQ(usage.cost, 31.0);
  EXPECT_EQ(usage.tokens, 1'000'000'000'000 + 700 + 16 + (512 + 388 + 96 + 1 + 0));
}

TEST_F(OpenCodeUsageScannerTest, ADatabaseNotReadToTheEndGivesNoNewFigures) {
  dir.write("opencode-corrupt.db", std::string(4096, 'x'));
  auto noTable = SqliteDatabase::openReadWrite((dir.path() / "opencode-empty.db").string());
  ASSERT_TRUE(noTable && noTable->execute("CREATE TABLE other (x)"));
  for (const char* name : {"opencode-corrupt.db", "opencode-empty.db", "opencode-absent.db"}) {
    SCOPED_TRACE(name);
    UsageAggregator aggregator;
    EXPECT_NE(Scanner::scanDatabase((dir.path() / name).string(), kNowMs - kHourMs, aggregator),
              OpenCodeUsageScanner::DatabaseRead::Complete);
    EXPECT_EQ(aggregator.day(kNow).tokens, 0);
  }
  // Databases were found but none could be read: no figures at all, rather
  // than zeros that look like a quiet day.
  EXPECT_FALSE(Scanner(environment).scanUncached(kNow));
  EXPECT_FALSE(Scanner(environment).scan(kNow));
}

TEST_F(OpenCodeUsageScannerTest, ALockedOrBrokenDatabaseKeepsTheLastGoodFigures) {
  {
    auto db = SqliteDatabase::openReadWrite((dir.path() / "opencode.db").string());
    ASSERT_TRUE(db && db->execute("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT,"
                                  " time_created INTEGER, time_updated INTEGER, data TEXT);"));
    auto insert = db->prepare("INSERT INTO message VALUES ('m1', 's', ?, ?, ?)");
    ASSERT_TRUE(insert);
    insert->bindInt64(1, kNowMs);
    insert->bindInt64(2, kNowMs);
    insert->bindText(3, assistant("opencode", 2.0, 10));
    ASSERT_EQ(insert->step(), SqliteStatement::Step::Done);
  }
  Scanner scanner(environment);
  ASSERT_EQ(scanner.scan(kNow)->tokensToday, 10);

  // A writer in a rollback-journal database holds its exclusive lock longer
  // than the reader waits (500 ms).
  auto writer = SqliteDatabase::openReadWrite((dir.path() / "opencode.db").string());
  ASSERT_TRUE(writer && writer->execute("BEGIN EXCLUSIVE; DELETE FROM message;"));
  std::optional<Result> locked = scanner.scan(kNow + std::chrono::seconds(31));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->tokensToday, 10);
  EXPECT_EQ(locked->costToday, 2.0);
  ASSERT_TRUE(writer->execute("ROLLBACK;"));
  writer.reset();

  // The file replaced by garbage: the same.
  dir.write("opencode.db", std::string(4096, 'x'));
  std::optional<Result> broken = scanner.scan(kNow + std::chrono::seconds(62));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->tokensToday, 10);
}

TEST_F(OpenCodeUsageScannerTest, ReadsOpenCode2sSessionMessageTable) {
  OpenCodeDb db(dir.path() / "opencode.db", Tables::SessionMessage);
  db.insertV2("assistant", assistantV2("opencode", 0.5, 100, 20, 3, 1000, 7));
  db.insertV2("assistant", assistantV2("opencode-go", 0.25, 1, 2, 0, 0, 0));
  db.insertV2("assistant", assistantV2("anthropic", 9.0, 1, 1, 1, 1, 1));  // not hosted
  db.insertV2("user", assistantV2("opencode", 9.0, 1, 1, 1, 1, 1));
  db.insertV2("assistant", "{\"model\":{\"providerID\":\"opencode\"},\"cost\":1}");  // no tokens
  db.insertV2("assistant", assistantV2("opencode", 9.0, 1, 1, 1, 1, 1), "",
              kNowMs - 2 * kHourMs);  // before the cutoff
  db.insertV2("assistant", "[broken");
  DailyUsage usage = scanOne(dir.path() / "opencode.db");
  EXPECT_EQ(usage.cost, 1.75);
  EXPECT_EQ(usage.tokens, (100 + 20 + 3 + 1000 + 7) + (1 + 2));
}

TEST_F(OpenCodeUsageScannerTest, AnUpgradedDatabaseCountsAMessageInBothTablesOnce) {
  OpenCodeDb db(dir.path() / "opencode.db", Tables::Both);
  // Before the upgrade, frozen in `message`; one of them also in the new table.
  db.insert(kNowMs, assistant("opencode", 1.0, 10), "msg_old");
  db.insert(kNowMs, assistant("opencode", 2.0, 20), "msg_both");
  db.insertV2("assistant", assistantV2("opencode", 4.0, 40, 0, 0, 0, 0), "msg_both");
  db.insertV2("assistant", assistantV2("opencode-go", 8.0, 80, 0, 0, 0, 0), "msg_new");
  // The newer row wins even when it is not one that counts.
  db.insert(kNowMs, assistant("opencode", 16.0, 160), "msg_gone");
  db.insertV2("assistant", assistantV2("anthropic", 32.0, 320, 0, 0, 0, 0), "msg_gone");
  DailyUsage usage = scanOne(dir.path() / "opencode.db");
  EXPECT_EQ(usage.cost, 13.0);
  EXPECT_EQ(usage.tokens, 130);
}

TEST_F(OpenCodeUsageScannerTest, DatabasesWithoutEitherTableGiveNoData) {
  OpenCodeDb empty(dir.path() / "opencode.db", Tables::Neither);
  EXPECT_FALSE(Scanner(environment).scanUncached(kNow));
  OpenCodeDb old(dir.path() / "opencode-old.db", Tables::Message);
  old.insert(assistant("opencode", 1.0, 10));
  std::optional<Result> result = Scanner(environment).scanUncached(kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tokensToday, 10);
}

// Rows a running OpenCode has written but not checkpointed live only in the
// -wal file; a read-only reader must still see them, and must not be held up
// by a write transaction in progress.
TEST_F(OpenCodeUsageScannerTest, ReadsRowsStillInTheWriteAheadLogOfALiveWriter) {
  OpenCodeDb db(dir.path() / "opencode.db");
  db.insert(assistant("opencode", 1.5, 10));
  db.insert(assistant("opencode-go", 2.5, 20));
  ASSERT_GT(fs::file_size(dir.path() / "opencode.db-wal"), 0u);
  EXPECT_EQ(scanOne(dir.path() / "opencode.db").tokens, 30);

  ASSERT_TRUE(db.connection().execute("BEGIN IMMEDIATE"));
  db.insert(assistant("opencode", 100.0, 1000));  // not committed yet
  DailyUsage usage = scanOne(dir.path() / "opencode.db");
  EXPECT_EQ(usage.cost, 4.0);
  EXPECT_EQ(usage.tokens, 30);
  ASSERT_TRUE(db.connection().execute("COMMIT"));
  EXPECT_EQ(scanOne(dir.path() / "opencode.db").tokens, 1030);
}

TEST_F(OpenCodeUsageScannerTest, ReadsAWalDatabaseWithoutItsCompanionFiles) {
  {
    OpenCodeDb db(dir.path() / "opencode.db");
    db.insert(assistant("opencode", 1.5, 10));
    db.close();  // the last connection checkpoints and removes -wal and -shm
  }
  ASSERT_FALSE(fs::exists(dir.path() / "opencode.db-wal"));
  ASSERT_FALSE(fs::exists(dir.path() / "opencode.db-shm"));
  EXPECT_EQ(scanOne(dir.path() / "opencode.db").tokens, 10);
}

// A copy taken while OpenCode ran: the -wal holds rows, no -shm, no writer.
TEST_F(OpenCodeUsageScannerTest, ReadsAWalLeftBehindWithoutSharedMemory) {
  test::TempDir live;
  OpenCodeDb db(live.path() / "opencode.db");
  db.insert(assistant("opencode", 1.5, 10));
  fs::copy_file(live.path() / "opencode.db", dir.path() / "opencode.db");
  fs::copy_file(live.path() / "opencode.db-wal", dir.path() / "opencode.db-wal");
  EXPECT_EQ(scanOne(dir.path() / "opencode.db").tokens, 10);
}

TEST_F(OpenCodeUsageScannerTest, ScanSumsEveryDatabaseIntoDaysWeekAndSeries) {
  OpenCodeDb current(dir.path() / "opencode.db");
  OpenCodeDb old(dir.path() / "opencode-old.db");
  current.insert(assistant("opencode", 1.0, 10));
  old.insert(assistant("opencode-go", 2.0, 20));
  current.insert(kNowMs - 6 * kDayMs, assistant("opencode", 4.0, 40));     // in the week
  old.insert(kNowMs - 7 * kDayMs, assistant("opencode", 8.0, 80));         // in the series only
  current.insert(kNowMs - 14 * kDayMs, assistant("opencode", 16.0, 160));  // before the series
  current.insert(kNowMs - 16 * kDayMs, assistant("opencode", 32.0, 320));  // before the cutoff
  current.insert(kNowMs + kDayMs, assistant("opencode", 64.0, 640));       // tomorrow

  std::optional<Result> result = Scanner(environment).scanUncached(kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->costToday, 3.0);
  EXPECT_EQ(result->tokensToday, 30);
  EXPECT_EQ(result->costThisWeek, 7.0);
  EXPECT_EQ(result->tokensThisWeek, 70);
  std::vector<double> series(14, 0.0);
  series[13] = 3.0;
  series[7] = 4.0;
  series[6] = 8.0;
  EXPECT_EQ(result->series, series);
}

TEST_F(OpenCodeUsageScannerTest, CachesAResultForThirtySeconds) {
  OpenCodeDb db(dir.path() / "opencode.db");
  db.insert(assistant("opencode", 1.0, 10));
  Scanner scanner(environment);
  ASSERT_EQ(scanner.scan(kNow)->tokensToday, 10);
  db.insert(assistant("opencode", 1.0, 10));
  EXPECT_EQ(scanner.scan(kNow + std::chrono::seconds(29))->tokensToday, 10);
  EXPECT_EQ(scanner.scan(kNow - std::chrono::seconds(600))->tokensToday, 10);  // clock set back
  EXPECT_EQ(scanner.scan(kNow + std::chrono::seconds(30))->tokensToday, 20);
}

TEST_F(OpenCodeUsageScannerTest, CachesTheAbsenceOfDatabasesToo) {
  Scanner scanner(environment);
  EXPECT_FALSE(scanner.scan(kNow));
  OpenCodeDb db(dir.path() / "opencode.db");
  db.insert(assistant("opencode", 1.0, 10));
  EXPECT_FALSE(scanner.scan(kNow + std::chrono::seconds(29)));
  std::optional<Result> later = scanner.scan(kNow + std::chrono::seconds(30));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->tokensToday, 10);
}

// A writer that changes one OpenCode data directory as OpenCode and its user
// do, on a clock of milliseconds shared with the reader: rows inserted and
// rewritten in place as their cost grows (OpenCode's upsert keeps the row and
// its creation time, and stamps time_updated), rows deleted, checkpoints, and
// a database file replaced by another.
class OpenCodeWriter {
 public:
  OpenCodeWriter(const fs::path& dir, std::uint32_t start) : dir_(dir), random_(start) {
    open("opencode.db", Tables::Both);
    open("opencode-old.db", Tables::Message);
  }

  std::int64_t nowMs = kNowMs;

  // One random change, described for the failure message.
  std::string step() {
    nowMs += pick(1, 5000);
    int kind = pick(0, 99);
    if (kind < 45) return upsert(nowMs);
    // Committed late: a stamp older than rows a reader may already have seen.
    if (kind < 55) return upsert(nowMs - pick(1, 30'000));
    if (kind < 62) return remove();
    if (kind < 70) {
      nowMs += pick(1, 4) * kHourMs + pick(0, 59) * 60'000;
      return "time passes";
    }
    if (kind < 75) {
      checkpoint();
      return "checkpoint";
    }
    if (kind < 80) return replace();
    return upsert(nowMs);
  }

  // Whether a row was deleted since the last call: only a whole read can see
  // that.
  bool takeDeletion() { return std::exchange(deleted_, false); }

 private:
  struct Database {
    fs::path path;
    Tables tables;
    std::optional<OpenCodeDb> db;
  };

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void open(const std::string& name, Tables tables) {
    databases_.push_back(Database{dir_ / name, tables, std::nullopt});
    databases_.back().db.emplace(dir_ / name, tables);
    quick(databases_.back());
  }

  // Syncs to disk only slow the test down.
  static void quick(Database& database) {
    EXPECT_TRUE(database.db->connection().execute("PRAGMA synchronous=OFF"));
  }

  // A row's data: counted or not, for either table, sometimes broken.
  std::string data(bool v2, std::int64_t createdMs) {
    const char* providers[] = {"opencode", "opencode-go", "anthropic"};
    const char* provider = providers[pick(0, 2)];
    double cost = pick(0, 4000) / 1024.0;
    switch (pick(0, 9)) {
      case 0:
        return "{broken";
      case 1:
        cost = -cost - 1;
        break;
      default:
        break;
    }
    std::string text =
        v2 ? assistantV2(provider, cost, pick(0, 900), pick(0, 900), 0, pick(0, 9000), 0)
           : message(pick(0, 5) == 0 ? "user" : "assistant", provider, cost, pick(0, 90'000),
                     createdMs);
    // Now and then a row longer than a page, whose end lives in overflow
    // pages.
    if (pick(0, 9) == 0)
      text.insert(text.size() - 1, ",\"note\":\"" + std::string(6000, 'n') + "\"");
    return text;
  }

  // Inserts a message or rewrites one, stamped `updatedMs`. Ids come from a
  // small pool, so rewrites are common and an upgraded database holds some
  // ids in both tables.
  std::string upsert(std::int64_t updatedMs) {
    Database& target = databases_[static_cast<std::size_t>(pick(0, 1))];
    bool v2 = target.tables == Tables::Both && pick(0, 2) > 0;
    std::string id = "msg_" + std::to_string(pick(0, 59));
    // Mostly recent, some near the cutoff, a few before it or tomorrow.
    std::int64_t created =
        nowMs - (pick(0, 3) == 0 ? pick(0, 17 * 24) * kHourMs : pick(0, 3600'000));
    if (pick(0, 30) == 0) created = nowMs + kDayMs;
    std::string sql = v2 ? "INSERT INTO session_message VALUES (?1, 'ses_1', ?2, 0, ?3, ?4, ?5)"
                           " ON CONFLICT(id) DO UPDATE SET type = excluded.type,"
                           " time_updated = excluded.time_updated, data = excluded.data"
                         : "INSERT INTO message VALUES (?1, 'ses_1', ?3, ?4, ?5)"
                           " ON CONFLICT(id) DO UPDATE SET time_updated = excluded.time_updated,"
                           " data = excluded.data";
    auto statement = target.db->connection().prepare(sql);
    EXPECT_TRUE(statement);
    statement->bindText(1, id);
    statement->bindText(2, pick(0, 4) == 0 ? "user" : "assistant");
    statement->bindInt64(3, created);
    statement->bindInt64(4, updatedMs);
    statement->bindText(5, data(v2, created));
    EXPECT_EQ(statement->step(), SqliteStatement::Step::Done);
    return "upsert " + id + (v2 ? " v2 " : " ") + target.path.filename().string();
  }

  std::string remove() {
    Database& target = databases_[static_cast<std::size_t>(pick(0, 1))];
    std::string id = "msg_" + std::to_string(pick(0, 59));
    const char* table =
        target.tables == Tables::Both && pick(0, 1) == 0 ? "session_message" : "message";
    EXPECT_TRUE(target.db->connection().execute(std::string("DELETE FROM ") + table +
                                                " WHERE id = '" + id + "'"));
    deleted_ = true;
    return std::string("delete ") + id + " from " + table;
  }

  void checkpoint() {
    for (Database& database : databases_) {
      EXPECT_TRUE(database.db->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
  }

  // Another file renamed over one database, holding some of its rows.
  std::string replace() {
    Database& target = databases_[static_cast<std::size_t>(pick(0, 1))];
    fs::path fresh = dir_ / "replacement.tmp";
    EXPECT_TRUE(target.db->connection().execute("VACUUM INTO '" + fresh.string() + "'"));
    {
      auto copy = SqliteDatabase::openReadWrite(fresh.string());
      EXPECT_TRUE(copy && copy->execute("PRAGMA synchronous=OFF;"
                                        " DELETE FROM message WHERE rowid % 2 = 0"));
    }
    target.db.reset();
    fs::rename(fresh, target.path);
    target.db.emplace(target.path, Tables::Existing);
    quick(target);
    return "replace " + target.path.filename().string();
  }

  fs::path dir_;
  std::mt19937 random_;
  std::vector<Database> databases_;
  bool deleted_ = false;
};

void expectSameFigures(const std::optional<Result>& actual, const std::optional<Result>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(actual->costToday, expected->costToday);
  EXPECT_EQ(actual->costThisWeek, expected->costThisWeek);
  EXPECT_EQ(actual->tokensToday, expected->tokensToday);
  EXPECT_EQ(actual->tokensThisWeek, expected->tokensThisWeek);
  EXPECT_EQ(actual->series, expected->series);
}

// After every change a scanner that reads only what changed gives exactly
// the figures of a new scanner's whole read. A deleted row is seen only by a
// whole read, so the writer's clock then moves on ten minutes, as the
// scanner reads whole at least that often.
TEST_F(OpenCodeUsageScannerTest, ReadingOnlyChangesGivesTheFiguresOfAWholeRead) {
  Scanner::ReadCounts total;
  for (std::uint32_t run : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::path data = dir.path() / std::to_string(run);
    fs::create_directory(data);
    environment.variables["OPENCODE_DATA_DIR"] = data.string();
    OpenCodeWriter writer(data, run);
    Scanner scanner(environment);
    for (int i = 0; i < 120; ++i) {
      std::string change = writer.step();
      if (writer.takeDeletion()) writer.nowMs += 10 * 60'000;
      SCOPED_TRACE("step " + std::to_string(i) + ": " + change);
      TimePoint now = TimePoint(std::chrono::milliseconds(writer.nowMs));
      expectSameFigures(scanner.scanUncached(now), Scanner(environment).scanUncached(now));
      if (::testing::Test::HasFailure()) return;
      // Once more with nothing changed: the records are used as they are.
      if (i % 10 == 0) {
        expectSameFigures(scanner.scanUncached(now), Scanner(environment).scanUncached(now));
      }
    }
    total.reused += scanner.readCounts().reused;
    total.loggedChanges += scanner.readCounts().loggedChanges;
    total.changes += scanner.readCounts().changes;
    total.whole += scanner.readCounts().whole;
  }
  // Each way of reading was taken, reading changes most of the time.
  EXPECT_GT(total.reused, 50);
  EXPECT_GT(total.loggedChanges, 300);
  EXPECT_GT(total.changes, 20);
  EXPECT_GT(total.whole, 50);
  EXPECT_GT(total.loggedChanges + total.changes, 2 * total.whole);
}

}  // namespace
}  // namespace kestrov
