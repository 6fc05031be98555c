#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Time.hpp"
#include "platform/Clock.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "platform/Environment.hpp"
#include "platform/Sleeper.hpp"
#include "usage/ClaudeLogScanner.hpp"
#include "usage/ClaudePricing.hpp"
#include "usage/OpenCodeUsageScanner.hpp"

namespace kestrov::UsageReport {

// What the report's command line asks for.
struct Options {
  bool help = false;
  bool byModel = false;
  std::optional<TimePoint> now;          // report as of this instant
  std::optional<Seconds> watchInterval;  // report again every interval
  std::optional<std::int64_t> rounds;    // stop a watch after this many
};

// The options, or the one line that says what is wrong with the arguments.
struct ParsedArguments {
  std::optional<Options> options;
  std::string error;
};

// The longest interval --watch takes.
inline constexpr Seconds kMaxWatchInterval{86'400};

// Parses the arguments after the program name. Never throws.
ParsedArguments parseArguments(const std::vector<std::string_view>& arguments);

// The text --help prints.
extern const char* const kHelpText;

// Both scanners, made once: a watch reads through the same ones round after
// round, so each round reads only what changed since the last.
class Reporter {
 public:
  // `pricing` must outlive the reporter. With a `watcher`, the Claude log
  // listing learns of changes from it instead of walking the tree each round.
  Reporter(const Environment& environment, ClaudePricing::Table& pricing,
           std::unique_ptr<DirectoryWatcher> watcher = nullptr);

  // The report object as of `now`, from scans that bypass the widgets'
  // 30-second caches: {"claude": {...}, "opencode": null | {...}}, with the
  // Claude figures per model when `byModel`.
  nlohmann::json report(TimePoint now, bool byModel);

 private:
  ClaudeLogScanner::Scanner claude_;
  OpenCodeUsageScanner::Scanner opencode_;
};

// Hands one report line (compact JSON, no line feed) to `emit`; for a watch,
// then one more every interval (measured from the start of the previous
// round; a round that took longer is followed at once) until `rounds` lines
// were emitted, or for ever. Stops early, returning false, when `emit` does
// (the output failed); true otherwise.
bool run(const Options& options, Reporter& reporter, const Clock& clock, Sleeper& sleeper,
         const std::function<bool(const std::string& line)>& emit);

}  // namespace kestrov::UsageReport
