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

// The providers as an SQL list: 'opencode','opencode-go'.
std::string providerList() {
  std::string list;
  for (std::size_t i = 0; i < kHostedProviderIds.size(); ++i) {
    if (i > 0) list += ',';
    list += '\'';
    list += kHostedProviderIds[i];
    list += '\'';
  }
  return list;
}

// The tokens of a message: its total where OpenCode recorded one, else the
// sum of the kinds (OpenCode 2 and older 1.x rows have no total).
constexpr std::string_view kTokens =
    "COALESCE(json_extract(data,'$.tokens.total'),"
    " COALESCE(json_extract(data,'$.tokens.input'),0)"
    " + COALESCE(json_extract(data,'$.tokens.output'),0)"
    " + COALESCE(json_extract(data,'$.tokens.reasoning'),0)"
    " + COALESCE(json_extract(data,'$.tokens.cache.read'),0)"
    " + COALESCE(json_extract(data,'$.tokens.cache.write'),0))";

// The two tables OpenCode keeps assistant messages in: `message` (1.x,
// frozen when a database is upgraded) and `session_message` (2.x).
enum class Generation { Message, SessionMessage };

// The statement run against one table: assistant messages of the hosted
// providers created at or after the bound cutoff (milliseconds), with their
// cost (0 when absent) and tokens (the total, else the sum of the kinds).
// `excludeNewer` leaves out ids that session_message also holds.
std::string queryText(Generation generation, bool excludeNewer) {
  std::string sql = "SELECT time_created, COALESCE(json_extract(data,'$.cost'), 0), ";
  sql += kTokens;
  if (generation == Generation::SessionMessage) {
    // OpenCode 2: the role is the row's type, the provider sits under model.
    sql +=
        "\nFROM session_message\nWHERE time_created >= ?\n  AND json_valid(data)\n"
        "  AND type = 'assistant'\n  AND json_extract(data,'$.model.providerID') IN (";
  } else {
    sql +=
        "\nFROM message\nWHERE time_created >= ?\n  AND json_valid(data)\n"
        "  AND json_extract(data,'$.role') = 'assistant'\n"
        "  AND json_extract(data,'$.providerID') IN (";
  }
  sql += providerList();
  sql += ')';
  // A database upgraded to OpenCode 2 may hold a message in both tables; the
  // newer table's row counts.
  if (excludeNewer) sql += "\n  AND id NOT IN (SELECT id FROM session_message)";
  return sql;
}

// Adds the rows of one statement; false when it does not compile (a missing
// table, a file that is not a database).
bool addRows(SqliteDatabase& db, const std::string& sql, std::int64_t cutoffMs,
             UsageAggregator& aggregator) {
  std::optional<SqliteStatement> statement = db.prepare(sql);
  if (!statement) return false;
  statement->bindInt64(1, cutoffMs);
  while (statement->step() == SqliteStatement::Step::Row) {
    std::int64_t created = statement->columnInt64(0);
    double cost = statement->columnDouble(1);
    double tokens = statement->columnDouble(2);
    // A negative or NaN cost marks the whole row as unusable.
    if (!(cost >= 0.0) || created <= 0) continue;
    // Read as a real so that a sum beyond the int64 range stays large.
    std::int64_t clamped = !(tokens > 0) ? 0
                           : tokens >= static_cast<double>(kMaxTokensPerMessage)
                               ? kMaxTokensPerMessage
                               : static_cast<std::int64_t>(tokens);
    aggregator.add(fromUnixSeconds(static_cast<double>(created) / 1000.0), cost, clamped);
  }
  return true;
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

bool Scanner::scanDatabase(const std::string& path, std::int64_t cutoffMs,
                           UsageAggregator& aggregator) {
  std::optional<SqliteDatabase> db = SqliteDatabase::openReadOnly(path);
  if (!db) return false;
  bool newer = addRows(*db, queryText(Generation::SessionMessage, false), cutoffMs, aggregator);
  bool older = addRows(*db, queryText(Generation::Message, newer), cutoffMs, aggregator);
  return newer || older;
}

std::optional<Result> Scanner::scanUncached(TimePoint now) const {
  std::vector<std::string> paths = databasePaths();
  if (paths.empty()) return std::nullopt;
  UsageAggregator aggregator;
  // Same clock time fifteen calendar days ago, not that day's start.
  TimePoint cutoff = LocalCalendar().addingDays(now, -kLookBackDays);
  std::int64_t cutoffMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  bool anyRead = false;
  for (const std::string& path : paths)
    anyRead = scanDatabase(path, cutoffMs, aggregator) || anyRead;
  // No database held either table, or none could be read: no data, not $0.
  if (!anyRead) return std::nullopt;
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
