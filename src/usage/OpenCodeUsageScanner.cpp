#include "usage/OpenCodeUsageScanner.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/LocalCalendar.hpp"

namespace kestrov::OpenCodeUsageScanner {
namespace {

constexpr Seconds kCacheLifetime{30};
constexpr int kLookBackDays = 15;
constexpr int kSeriesDays = 14;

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
    if (!name.starts_with("opencode") || !name.ends_with(".db")) continue;
    // A directory or a FIFO of that name is no database (and a FIFO would
    // block the open).
    if (!it->is_regular_file(ec) || ec) continue;
    names.push_back(std::move(name));
  }
  // Byte order of UTF-8 names is their code point order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(directory + "/" + name);
  return paths;
}

DatabaseRead Scanner::scanDatabase(const std::string& path, std::int64_t cutoffMs,
                                   UsageAggregator& aggregator) {
  OpenCodeDatabase database;
  DatabaseRead read = database.readWhole(path, cutoffMs, TimePoint{});
  database.addTo(aggregator);
  return read;
}

std::optional<Result> Scanner::scanUncached(TimePoint now) {
  std::vector<std::string> paths = databasePaths();
  // A database no longer listed is forgotten; one listed again is read whole.
  std::erase_if(databases_, [&paths](const auto& entry) {
    return !std::binary_search(paths.begin(), paths.end(), entry.first);
  });
  if (paths.empty()) return std::nullopt;
  // Same clock time fifteen calendar days ago, not that day's start.
  TimePoint cutoff = LocalCalendar().addingDays(now, -kLookBackDays);
  std::int64_t cutoffMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  bool anyRead = false;
  for (const std::string& path : paths) {
    OpenCodeDatabase& database = databases_[path];
    DatabaseRead read = database.update(path, cutoffMs, now);
    if (read != DatabaseRead::NoTable) {
      switch (database.lastMode()) {
        case OpenCodeDatabase::Mode::Reused:
          ++readCounts_.reused;
          break;
        case OpenCodeDatabase::Mode::LoggedChanges:
          ++readCounts_.loggedChanges;
          break;
        case OpenCodeDatabase::Mode::Changes:
          ++readCounts_.changes;
          break;
        case OpenCodeDatabase::Mode::Whole:
          ++readCounts_.whole;
          break;
      }
    }
    // Figures without one database's rows would be too low, and shown as if
    // they were right: no figures instead (scan() keeps the last good ones).
    if (read == DatabaseRead::CutShort) return std::nullopt;
    anyRead = anyRead || read == DatabaseRead::Complete;
  }
  // No database held either table, or none could be read: no data, not $0.
  if (!anyRead) return std::nullopt;
  // Summed from the records, database by database in path order, so that
  // the figures do not depend on how each database was read.
  UsageAggregator aggregator;
  for (const std::string& path : paths) databases_[path].addTo(aggregator);
  return aggregator.summary(now, kSeriesDays);
}

std::optional<Result> Scanner::scan(TimePoint now) {
  if (const std::optional<Result>* cached = cache_.fresh(now)) return *cached;
  std::optional<Result> result = scanUncached(now);
  if (result) {
    lastGood_ = result;
  } else if (!databasePaths().empty()) {
    // A database could not be read this time (a writer's lock, a file being
    // replaced): the last good figures stand, and nothing new is claimed.
    result = lastGood_;
  }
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
