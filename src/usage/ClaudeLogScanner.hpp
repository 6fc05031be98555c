#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Time.hpp"
#include "common/TimedCache.hpp"
#include "platform/Environment.hpp"
#include "platform/PositionalFile.hpp"
#include "usage/ClaudeLogListing.hpp"
#include "usage/ClaudePricing.hpp"
#include "usage/ClaudeUsageRecords.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov {
namespace ClaudeLogScanner {

// Today's and the last seven calendar days' cost (US dollars) and tokens of
// Claude Code's own logs (no series).
using Result = UsageSummary;

// One model call recorded in a log line.
struct Call {
  std::string_view model;  // "unknown" when missing, not a string or "<synthetic>"
  bool fast = false;       // usage.speed is "fast"
  TokenCounts counts;      // cache writes split by lifetime
};

// What one log line holds. The views point into storage that the next
// parseUsageLine call on the same thread reuses.
struct UsageLine {
  TimePoint at;
  std::optional<std::string_view> id;  // message.id when it is a string
  Call call;                           // the message's own usage
  std::vector<Call> advisors;          // usage.iterations of type "advisor_message"
};

// Parses one log line: a whole JSON object with a "timestamp" that
// parseTimestamp accepts and a "message" object holding a "usage" object.
// Nullopt for any other line. Counts are JSON numbers truncated toward zero
// and held at the int64 range; anything else counts as 0.
std::optional<UsageLine> parseUsageLine(std::string_view line);

// The bytes this thread's line parser holds on to between lines.
std::size_t parseBufferBytes();
// Gives back this thread's parse buffers when one huge line grew them past a
// few MiB. The views of the last parsed line end with them.
void releaseLargeParseBuffers();

// Calls `onLine` with each line of `bytes` (without its line feed) that holds
// the bytes "usage":{, in order, and `release(offset, length)` for ranges
// already searched, so that a caller can hand their pages back.
void forEachMarkedLine(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
                       const std::function<void(std::size_t, std::size_t)>& release = {});

// Where reading the lines of a file stopped.
struct LinesRead {
  std::uint64_t completeEnd = 0;  // just past the last line feed read
  std::uint64_t end = 0;          // just past the last byte read
  bool whole = false;             // read up to `to`, not cut short
};

// Reads `file` from `from` (the start of a line) up to `to` in chunks through
// `buffer` (grown only while one line does not fit in it, and given back
// after), and calls `onLine(line, true)` with each line that ends in a line
// feed and holds the bytes "usage":{, in order. The bytes after the last
// line feed, when they hold the marker, come last as `onLine(tail, false)`.
// A file that turns out shorter than `to` (cut while being read) or fails to
// read ends there: whole is then false.
LinesRead readMarkedLines(const PositionalFile& file, std::uint64_t from, std::uint64_t to,
                          std::vector<char>& buffer,
                          const std::function<void(std::string_view, bool)>& onLine);

// The Claude configuration directories holding a "projects" entry, in order
// and without duplicates: the CLAUDE_CONFIG_DIR list when that is set (even
// if none qualifies), else $XDG_CONFIG_HOME/claude (or ~/.config/claude) and
// then ~/.claude.
std::vector<std::string> claudeConfigRoots(const Environment& environment);

// Per-model figures of one window, for checking a figure against a bill.
struct ModelFigures {
  std::string model;     // as logged
  std::string priceKey;  // the price row's key; empty when unpriced
  TokenCounts tokens;
  double cost = 0;
  std::int64_t calls = 0;
};

// The per-model figures of today and of the seven-day window.
struct Breakdown {
  std::vector<ModelFigures> today;
  std::vector<ModelFigures> week;
};

// The messages of one scan. A message id logged on several lines (one per
// content block, or copied into a resumed or subagent transcript) counts
// once: the line with the most output tokens (then the largest token sum),
// booked on the local day of its earliest line. Lines that tie on both are
// told apart by the rest of their content, so that the choice never depends
// on the order in which files or lines come.
class Ledger {
 public:
  // A ledger of the lines given to add().
  explicit Ledger(ClaudePricing::Table& pricing);
  // A ledger also of record sets kept elsewhere, numbered by `models`, that
  // counts only lines stamped at or after `since`.
  Ledger(ClaudePricing::Table& pricing, ModelNames& models, TimePoint since);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Takes in one parsed line.
  void add(const UsageLine& line);
  // Takes in the lines of `records`, which must outlive book().
  void include(const RecordSet& records);
  // Books every message into `aggregator` (and `breakdown` when given, for
  // the day and week of `now`). Advisor calls are records of their own.
  void book(UsageAggregator& aggregator, TimePoint now, Breakdown* breakdown = nullptr);

 private:
  ClaudePricing::Table& pricing_;
  ModelNames ownModels_;
  ModelNames& models_;
  TimePoint since_;
  RecordSet own_;
  std::vector<const RecordSet*> included_;
};

// Adds the record of `line` to `records`, its model numbered by `models`.
void appendRecord(RecordSet& records, ModelNames& models, const UsageLine& line);

// The scanner with its 30-second result cache. It keeps what it learnt of
// each log file from one uncached scan to the next, for the life of the
// process, and reads again only what changed. Tests build fresh ones; main
// builds the program's and installs it.
class Scanner {
 public:
  // With a watcher, the listing of log files learns of changes from it
  // instead of walking the trees on every uncached scan.
  Scanner(const Environment& environment, ClaudePricing::Table& pricing,
          std::unique_ptr<DirectoryWatcher> watcher = nullptr);

  // The cached result when it is younger than 30 seconds (a clock that went
  // back counts as young), else scanUncached(now), which is then cached.
  Result scan(TimePoint now);

  // Books every message of the last eight calendar days from every log file
  // of every configured root, and fills `breakdown` when given. Never fails;
  // without logs all figures are 0. The figures are always those a fresh
  // scanner would give for the same files: a file unchanged since the last
  // scan is not opened, one that only grew is read from where the last scan
  // stopped, and any other is read whole.
  Result scanUncached(TimePoint now, Breakdown* breakdown = nullptr);

  // claudeConfigRoots of the scanner's environment.
  std::vector<std::string> configuredRoots() const;

  // The files an uncached scan at `now` considers, sorted by path.
  std::vector<std::string> filesToScan(TimePoint now);

  // Adds to `ledger` each line of the file that holds a usage object and is
  // stamped at or after `since`. An unreadable file adds nothing.
  static void scanFile(const std::string& path, TimePoint since, Ledger& ledger);

  // The bytes read from log files by uncached scans so far.
  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  // What the scanner knows of one log file.
  struct FileState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;  // as last read; -1 when it must be read whole again
    TimePoint modified;
    std::uint64_t offset = 0;       // just past the last complete line read
    std::uint64_t fingerprint = 0;  // of the bytes just before `offset`
    TimePoint since;                // lines stamped before it were not kept
    RecordSet lines;                // of the complete lines, in order
    RecordSet tail;                 // of an unfinished last line
    std::uint64_t generation = 0;   // the last scan that listed the file
  };

  // Brings `state` up to date with `file`; false when it cannot be read.
  bool refresh(const LogFile& file, TimePoint since, FileState& state);

  const Environment& environment_;
  ClaudePricing::Table& pricing_;
  LogListing listing_;
  TimedCache<Result> cache_;
  ModelNames models_;
  std::unordered_map<std::string, FileState> files_;
  std::uint64_t generation_ = 0;
  std::vector<char> buffer_;
  std::uint64_t bytesRead_ = 0;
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

// The offset of the last `byte` in `bytes`, or npos. Portable (the C
// library's memrchr is a GNU extension), reading a word at a time.
std::size_t findLastByte(std::string_view bytes, char byte);

}  // namespace ClaudeLogScanner
}  // namespace kestrov
