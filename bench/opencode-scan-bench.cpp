// Times scans of an OpenCode database of 100,000 messages, laid out as
// OpenCode keeps it (WAL journal, JSON `data` documents of mixed roles and
// providers over the last month): a cold scan by a new scanner, and, side by
// side in one run, the re-scan of a scanner that read it before, after a
// running OpenCode added a few rows and rewrote a few. The CPU of each is the
// scanning thread's own, so the writer's work is not counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "platform/Environment.hpp"
#include "platform/SqliteDatabase.hpp"
#include "usage/OpenCodeUsageScanner.hpp"

namespace {

using namespace kestrov;

constexpr int kMessages = 100'000;
constexpr std::int64_t kNowMs = 1'749'556'800'000;
constexpr std::int64_t kMonthMs = 30LL * 86'400'000;

std::string messageData(std::uint64_t r, std::int64_t created) {
  static const char* kProviders[] = {"opencode", "opencode-go", "anthropic", "openai"};
  static const char* kModels[] = {"kimi-k2.5", "glm-4.6", "claude-sonnet-4-5", "gpt-5"};
  bool user = r % 2 == 0;  // about half the rows are the user's turns
  nlohmann::json data;
  data["role"] = user ? "user" : "assistant";
  data["time"] = {{"created", created}, {"completed", created + 17'000}};
  data["agent"] = "build";
  if (user) {
    data["model"] = {{"providerID", kProviders[(r >> 3) % 4]}, {"modelID", kModels[(r >> 5) % 4]}};
    return data.dump();
  }
  data["parentID"] = "msg_0c81f2a1b001ZyXwVuTsRqPo";
  data["modelID"] = kModels[(r >> 5) % 4];
  data["providerID"] = kProviders[(r >> 3) % 4];
  data["mode"] = "build";
  data["path"] = {{"cwd", "/home/user/tiny-parser"}, {"root", "/home/user/tiny-parser"}};
  data["cost"] = static_cast<double>((r >> 7) % 10'000) / 1e6;
  nlohmann::json tokens = {
      {"input", 512},
      {"output", 388},
      {"reasoning", 96},
      {"cache", {{"read", static_cast<std::int64_t>((r >> 11) % 50'000)}, {"write", 0}}}};
  if ((r >> 13) % 8 != 0) tokens["total"] = static_cast<std::int64_t>((r >> 17) % 60'000);
  data["tokens"] = tokens;
  data["finish"] = "stop";
  return data.dump();
}

void buildDatabase(const std::string& path) {
  auto db = SqliteDatabase::openReadWrite(path);
  db->execute(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
      " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
      "CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, "
      "id);"
      "BEGIN;");
  auto insert = db->prepare("INSERT INTO message VALUES (?, ?, ?, ?, ?)");
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;  // fixed variant of the generated data
  for (int i = 0; i < kMessages; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t r = state >> 11;
    std::int64_t created = kNowMs - kMonthMs + kMonthMs * i / kMessages;
    char id[32];
    snprintf(id, sizeof id, "msg_%012d", i);
    insert->bindText(1, id);
    insert->bindText(2, "ses_" + std::to_string(i / 200));
    insert->bindInt64(3, created);
    insert->bindInt64(4, created + 17'000);
    insert->bindText(5, messageData(r, created));
    insert->step();
    insert->reset();
  }
  insert.reset();
  db->execute("COMMIT;");
}

// CPU seconds the calling thread has used.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A temporary data directory holding the 100,000-message database.
class BenchDirectory {
 public:
  BenchDirectory() {
    char pattern[] = "/tmp/kestrov-bench-XXXXXX";
    path = mkdtemp(pattern);
    buildDatabase(path + "/opencode.db");
  }
  ~BenchDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

// As a running OpenCode does between two reads: a few new messages, and a
// few messages rewritten with a higher cost. The connection stays open, so
// the rows stay in the -wal file as they do between OpenCode's checkpoints.
class Writer {
 public:
  explicit Writer(const std::string& path) : db_(*SqliteDatabase::openReadWrite(path)) {
    db_.execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  }
  void addAndRewrite(int added, int rewritten, std::int64_t atMs) {
    auto insert = db_.prepare(
        "INSERT INTO message VALUES (?1, 'ses_new', ?2, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
        "time_updated = excluded.time_updated, data = excluded.data");
    for (int i = 0; i < added + rewritten; ++i) {
      // New ids after the generated ones; rewrites go to the newest messages,
      // the ones still running.
      int n = i < added ? kMessages + next_++ : kMessages - 1 - i;
      char id[32];
      snprintf(id, sizeof id, "msg_%012d", n);
      insert->bindText(1, id);
      insert->bindInt64(2, atMs);
      insert->bindText(3, messageData(static_cast<std::uint64_t>(n) * 2654435761u | 1, atMs));
      insert->step();
      insert->reset();
    }
  }
  // A checkpoint that empties the -wal, as OpenCode's automatic one does
  // every thousand pages or so.
  void checkpoint() { db_.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

 private:
  SqliteDatabase db_;
  int next_ = 0;
};

// Cold scan and re-scan after a few new rows, measured alternately in one
// run; the counters give the medians in milliseconds of CPU and their ratio,
// and how the warm scanner read.
void BM_OpenCodeColdScanVersusRescan(benchmark::State& state) {
  BenchDirectory dir;
  setenv("TZ", "Europe/Berlin", 1);
  bench::OneVariableEnvironment environment("OPENCODE_DATA_DIR", dir.path);
  TimePoint now = TimePoint(std::chrono::milliseconds(kNowMs));
  Writer writer(dir.path + "/opencode.db");
  OpenCodeUsageScanner::Scanner warm(environment);
  warm.scanUncached(now);
  std::vector<double> cold;
  std::vector<double> rescan;
  std::int64_t atMs = kNowMs;
  double total = 0.0;
  for (auto _ : state) {
    double start = threadCpuSeconds();
    auto fresh = OpenCodeUsageScanner::Scanner(environment).scanUncached(now);
    cold.push_back(threadCpuSeconds() - start);

    state.PauseTiming();
    atMs += 5'000;
    writer.addAndRewrite(static_cast<int>(state.range(0)), 2, atMs);
    if (state.range(1) != 0) writer.checkpoint();
    state.ResumeTiming();
    start = threadCpuSeconds();
    auto again = warm.scanUncached(now);
    rescan.push_back(threadCpuSeconds() - start);
    total += (fresh ? fresh->costThisWeek : 0.0) + (again ? again->costThisWeek : 0.0);
    benchmark::DoNotOptimize(total);
  }
  double coldMs = bench::median(cold) * 1e3;
  double rescanMs = bench::median(rescan) * 1e3;
  state.counters["cold_ms"] = coldMs;
  state.counters["rescan_ms"] = rescanMs;
  state.counters["rescan_pct"] = 100.0 * rescanMs / coldMs;
  state.counters["logged_reads"] = warm.readCounts().loggedChanges;
  state.counters["stamp_reads"] = warm.readCounts().changes;
  state.counters["whole_reads"] = warm.readCounts().whole;
}
// Arguments: rows added between re-scans; whether OpenCode's checkpoint
// restarted the -wal meanwhile (then the changed rows are found by their
// stamps, a pass over every row).
BENCHMARK(BM_OpenCodeColdScanVersusRescan)
    ->Args({5, 0})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// A re-scan when nothing changed: the files are as they were, nothing is read.
void BM_OpenCodeRescanUnchanged(benchmark::State& state) {
  BenchDirectory dir;
  setenv("TZ", "Europe/Berlin", 1);
  bench::OneVariableEnvironment environment("OPENCODE_DATA_DIR", dir.path);
  OpenCodeUsageScanner::Scanner scanner(environment);
  TimePoint now = TimePoint(std::chrono::milliseconds(kNowMs));
  scanner.scanUncached(now);
  double total = 0.0;
  for (auto _ : state) {
    auto result = scanner.scanUncached(now);
    total += result ? result->costThisWeek : 0.0;
    benchmark::DoNotOptimize(total);
  }
  state.counters["reused_reads"] = scanner.readCounts().reused;
}
BENCHMARK(BM_OpenCodeRescanUnchanged)->Unit(benchmark::kMillisecond);

// Where a re-scan's time goes: without an index on time_updated (OpenCode
// creates none, and the plug-in opens the database read-only), finding the
// rows updated since the last read is one pass over every row. This is that
// pass alone, with nothing read but the stamp.
void BM_OpenCodeBarePassOverEveryRow(benchmark::State& state) {
  BenchDirectory dir;
  std::int64_t newest = 0;
  for (auto _ : state) {
    auto db = SqliteDatabase::openReadOnly(dir.path + "/opencode.db");
    auto statement = db->prepare("SELECT max(time_updated) FROM message");
    statement->step();
    newest += statement->columnInt64(0);
    benchmark::DoNotOptimize(newest);
  }
}
BENCHMARK(BM_OpenCodeBarePassOverEveryRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
