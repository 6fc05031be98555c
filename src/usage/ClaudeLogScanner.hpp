#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/Time.hpp"
#include "common/TimedCache.hpp"
#include "platform/Environment.hpp"
#include "usage/ClaudePricing.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov {
namespace ClaudeLogScanner {

// Today's and the last seven calendar days' cost (US dollars) and tokens of
// Claude Code's own logs (no series).
using Result = UsageSummary;

// Message ids already booked in one scan.
using SeenIds = std::unordered_set<std::string>;

// The scanner with its 30-second result cache. Tests build fresh ones; main
// builds the program's and installs it.
class Scanner {
 public:
  Scanner(const Environment& environment, ClaudePricing::Table& pricing);

  // The cached result when it is younger than 30 seconds (a clock that went
  // back counts as young), else scanUncached(now), which is then cached.
  Result scan(TimePoint now);

  // Books every message of the last eight calendar days from every log file
  // of every configured root. Never fails; without logs all figures are 0.
  Result scanUncached(TimePoint now);

  // The Claude configuration directories holding a "projects" entry, in
  // order and without duplicates: the CLAUDE_CONFIG_DIR list when that is set
  // (even if none qualifies), else $XDG_CONFIG_HOME/claude (or
  // ~/.config/claude) and then ~/.claude.
  std::vector<std::string> configuredRoots() const;

  // The regular *.jsonl files below `directory` (hidden entries skipped)
  // whose modification time is not before `modifiedAfter`.
  std::vector<std::string> jsonlFiles(const std::string& directory, TimePoint modifiedAfter) const;

  // Books into `aggregator` each line of the file that holds a usage object,
  // is stamped at or after `since` and whose message id is not yet in `seen`.
  // An unreadable file books nothing.
  void scanFile(const std::string& path, TimePoint since, UsageAggregator& aggregator,
                SeenIds& seen);

 private:
  struct LineParser;

  const Environment& environment_;
  ClaudePricing::Table& pricing_;
  TimedCache<Result> cache_;
  std::shared_ptr<LineParser> parser_;  // reusable simdjson state and line buffer
};

// Makes `scanner` the one behind scan(now). main calls it once, before the
// first read; the scanner must outlive every caller.
void install(Scanner& scanner);

// The installed scanner's scan(now); all figures 0 before install().
Result scan(TimePoint now);

// Parses a log timestamp: YYYY-MM-DDTHH:MM:SS.fraction followed by "Z" or a
// "+hh:mm"/"-hh:mm" offset, as an instant. The fraction is required; other
// forms and impossible dates give nullopt.
std::optional<TimePoint> parseTimestamp(std::string_view text);

// The offset of the first occurrence of the bytes "usage":{ in `bytes`, or
// npos.
std::size_t findUsageMarker(std::string_view bytes, std::size_t from = 0);

}  // namespace ClaudeLogScanner
}  // namespace kestrov
