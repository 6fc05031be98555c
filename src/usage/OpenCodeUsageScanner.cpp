#include "usage/OpenCodeUsageScanner.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/LocalCalendar.hpp"
#include "platform/SqliteDatabase.hpp"

namespace kestrov::OpenCodeUsageScanner {
namespace {

constexpr Seconds kCacheLifetime{30};
constexpr int kLookBackDays = 15;
constexpr int kSeriesDays = 14;
// One message never holds more tokens than this; larger counts are corrupt.
constexpr std::int64_t kMaxTokensPerMessage = 1'000'000'000'000;

std::string buildQueryText() {
  std::string sql =
      "SELECT time_created,\n"
      "       COALESCE(json_extract(data,'$.cost'), 0),\n"
      "       COALESCE(json_extract(data,'$.tokens.total'), 0)\n"
      "FROM message\n"
      "WHERE time_created >= ?\n"
      "  AND json_valid(data)\n"
      "  AND json_extract(data,'$.role') = 'assistant'\n"
      "  AND json_extract(data,'$.providerID') IN (";
  for (std::size_t i = 0; i < kHostedProviderIds.size(); ++i) {
    if (i > 0) sql += ',';
    sql += '\'';
    sql += kHostedProviderIds[i];
    sql += '\'';
  }
  sql += ')';
  return sql;
}

// The statement run against each database: assistant messages of the hosted
// providers created at or after the bound cutoff (milliseconds), with their
// cost and total tokens (0 when absent).
const std::string& queryText() {
  static const auto* text = new std::string(buildQueryText());
  return *text;
}

}  // namespace

Scanner::Scanner(const Environment& environment) : environment_(environment) {}

std::string Scanner::dataDirectory() const {
  std::string home = environment_.homeDirectory();
  if (auto value = environment_.variable("OPENCODE_DATA_DIR")) {
    std::string_view trimmed = trimSpaces(*value);
    if (!trimmed.empty()) return expandTilde(trimmed, home);
  }
  if (auto value = environment_.variable("XDG_DATA_HOME")) {
    std::string_view trimmed = trimSpaces(*value);
    if (!trimmed.empty()) return expandTilde(trimmed, home) + "/opencode";
  }
  return home + "/.local/share/opencode";
}

std::vector<std::string> Scanner::databasePaths() const {
  std::string directory = dataDirectory();
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // opencode.db qualifies; its companions opencode.db-wal and -shm do not.
    if (name.starts_with("opencode") && name.ends_with(".db")) names.push_back(std::move(name));
  }
  // Byte order of UTF-8 names is their code point order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(directory + "/" + name);
  return paths;
}

void Scanner::scanDatabase(const std::string& path, std::int64_t cutoffMs,
                           UsageAggregator& aggregator) {
  std::optional<SqliteDatabase> db = SqliteDatabase::openReadOnly(path);
  if (!db) return;
  std::optional<SqliteStatement> statement = db->prepare(queryText());
  if (!statement) return;
  statement->bindInt64(1, cutoffMs);
  while (statement->step() == SqliteStatement::Step::Row) {
    std::int64_t created = statement->columnInt64(0);
    double cost = statement->columnDouble(1);
    std::int64_t tokens = statement->columnInt64(2);
    // A negative or NaN cost marks the whole row as unusable.
    if (!(cost >= 0.0) || created <= 0) continue;
    tokens = std::clamp<std::int64_t>(tokens, 0, kMaxTokensPerMessage);
    aggregator.add(fromUnixSeconds(static_cast<double>(created) / 1000.0), cost, tokens);
  }
}

std::optional<Result> Scanner::scanUncached(TimePoint now) const {
  std::vector<std::string> paths = databasePaths();
  if (paths.empty()) return std::nullopt;
  UsageAggregator aggregator;
  // Same clock time fifteen calendar days ago, not that day's start.
  TimePoint cutoff = LocalCalendar().addingDays(now, -kLookBackDays);
  std::int64_t cutoffMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  for (const std::string& path : paths) scanDatabase(path, cutoffMs, aggregator);
  return aggregator.summary(now, kSeriesDays);
}

std::optional<Result> Scanner::scan(TimePoint now) {
  if (const std::optional<Result>* cached = cache_.fresh(now)) return *cached;
  std::optional<Result> result = scanUncached(now);
  cache_.store(result, now, kCacheLifetime);
  return result;
}

namespace {

// The scanner of the process, set once by main and never destroyed.
Scanner* installed = nullptr;

}  // namespace

void install(Scanner& scanner) { installed = &scanner; }

std::optional<Result> scan(TimePoint now) {
  if (installed == nullptr) return std::nullopt;
  return installed->scan(now);
}

}  // namespace kestrov::OpenCodeUsageScanner
