#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Time.hpp"
#include "common/TimedCache.hpp"
#include "platform/Environment.hpp"
#include "usage/OpenCodeDatabase.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov::OpenCodeUsageScanner {

// What OpenCode spent on its own hosted providers, with 14 daily costs in
// the series.
using Result = UsageSummary;

// How far one database was read.
using DatabaseRead = OpenCodeRead;

// The scanner's state: the environment it reads, the 30-second cache of its
// last outcome (a result, or the absence of any database), and what each
// database held at the last uncached scan, so that the next one reads only
// the rows written since (see OpenCodeDatabase).
class Scanner {
 public:
  explicit Scanner(const Environment& environment);

  // The last outcome while it is younger than 30 seconds (a clock set back
  // counts as fresh), else a new uncached scan. When a database could not
  // be read, the last complete figures instead (nullopt when there never
  // were any). Never throws.
  std::optional<Result> scan(TimePoint now);
  // One scan of every database that bypasses the cache; nullopt when none is
  // found, none holds either table, or one could not be read to the end. The
  // figures are those of a whole read of every database; each database is
  // read whole, or only for the rows updated since this scanner last read
  // it, or not at all when its files did not change (OpenCodeDatabase::update).
  std::optional<Result> scanUncached(TimePoint now);
  // OpenCode's data directory: OPENCODE_DATA_DIR, else XDG_DATA_HOME +
  // "/opencode", else ~/.local/share/opencode (blank values count as unset).
  std::string dataDirectory() const;
  // Full paths of the regular opencode*.db files in the data directory,
  // sorted by name; empty when the directory cannot be listed.
  std::vector<std::string> databasePaths() const;
  // Adds the qualifying rows of both tables of one database file created at
  // or after `cutoffMs`, a message in both once; rows whose cost is not a
  // finite non-negative number are skipped. NoTable when the file could not
  // be opened or holds neither table (a file that is no database, a schema
  // locked by a writer), CutShort when rows stopped before the end (locked
  // past 500 ms, corrupt); nothing is added then.
  static DatabaseRead scanDatabase(const std::string& path, std::int64_t cutoffMs,
                                   UsageAggregator& aggregator);

  // How the databases were read by the uncached scans so far.
  struct ReadCounts {
    int reused = 0;
    int loggedChanges = 0;
    int changes = 0;
    int whole = 0;
  };
  const ReadCounts& readCounts() const { return readCounts_; }

 private:
  const Environment& environment_;
  // Each database path as last read to the end.
  std::map<std::string, OpenCodeDatabase> databases_;
  ReadCounts readCounts_;
  // The last outcome, the absence of any database included.
  TimedCache<std::optional<Result>> cache_;
  // The last figures read from every database to the end.
  std::optional<Result> lastGood_;
};

// Makes `scanner` the one behind scan(now). main calls it once, before the
// first read; the scanner must outlive every caller.
void install(Scanner& scanner);

// The installed scanner's scan(now); nullopt before install().
std::optional<Result> scan(TimePoint now);

}  // namespace kestrov::OpenCodeUsageScanner
