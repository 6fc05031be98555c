// Times one uncached scan of an OpenCode database of 100,000 messages, laid
// out as OpenCode keeps it (WAL journal, JSON `data` documents of mixed roles
// and providers over the last month).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "usage/OpenCodeUsageScanner.hpp"
#include "platform/Environment.hpp"
#include "platform/SqliteDatabase.hpp"

namespace {

using namespace kestrov;

constexpr int kMessages = 100'000;
constexpr std::int64_t kNowMs = 1'749'556'800'000;
constexpr std::int64_t kMonthMs = 30LL * 86'400'000;

class BenchEnvironment : public Environment {
 public:
  explicit BenchEnvironment(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> variable(const std::string& name) const override {
    if (name == "OPENCODE_DATA_DIR") return dir_;
    return std::nullopt;
  }
  std::string homeDirectory() const override { return "/nonexistent"; }
  std::string currentDirectory() const override { return "/"; }

 private:
  std::string dir_;
};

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

void BM_OpenCodeUncachedScan(benchmark::State& state) {
  char pattern[] = "/tmp/kestrov-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  buildDatabase(dir + "/opencode.db");
  setenv("TZ", "Europe/Berlin", 1);
  BenchEnvironment environment(dir);
  OpenCodeUsageScanner::Scanner scanner(environment);
  TimePoint now = TimePoint(std::chrono::milliseconds(kNowMs));
  double total = 0.0;
  for (auto _ : state) {
    auto result = scanner.scanUncached(now);
    total += result ? result->costThisWeek : 0.0;
    benchmark::DoNotOptimize(total);
  }
  state.counters["messages"] = kMessages;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenCodeUncachedScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
