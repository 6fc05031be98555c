#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Time.hpp"
#include "common/TimedCache.hpp"
#include "platform/Environment.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov::OpenCodeUsageScanner {

// What OpenCode spent on its own hosted providers, with 14 daily costs in
// the series.
using Result = UsageSummary;

// Providers whose messages are counted, in query order.
inline constexpr std::array<std::string_view, 2> kHostedProviderIds = {"opencode", "opencode-go"};

// The scanner's state: the environment it reads and the 30-second cache of
// its last outcome (a result, or the absence of any database).
class Scanner {
 public:
  explicit Scanner(const Environment& environment);

  // The last outcome while it is younger than 30 seconds (a clock set back
  // counts as fresh), else a new uncached scan. Never throws.
  std::optional<Result> scan(TimePoint now);
  // One full scan of every database; nullopt when none is found, or none
  // holds either table or could be read.
  std::optional<Result> scanUncached(TimePoint now) const;
  // OpenCode's data directory: OPENCODE_DATA_DIR, else XDG_DATA_HOME +
  // "/opencode", else ~/.local/share/opencode (blank values count as unset).
  std::string dataDirectory() const;
  // Full paths of the opencode*.db files in the data directory, sorted by
  // name; empty when the directory cannot be listed.
  std::vector<std::string> databasePaths() const;
  // Adds the qualifying rows of both tables of one database file created at
  // or after `cutoffMs`, a message in both once. False when the file could
  // not be opened or holds neither table; a failure part-way keeps the rows
  // already added.
  static bool scanDatabase(const std::string& path, std::int64_t cutoffMs,
                           UsageAggregator& aggregator);

 private:
  const Environment& environment_;
  // The last outcome, the absence of any database included.
  TimedCache<std::optional<Result>> cache_;
};

// Makes `scanner` the one behind scan(now). main calls it once, before the
// first read; the scanner must outlive every caller.
void install(Scanner& scanner);

// The installed scanner's scan(now); nullopt before install().
std::optional<Result> scan(TimePoint now);

}  // namespace kestrov::OpenCodeUsageScanner
