/*
 * Turns the report's command line into Options, builds one report object from the Claude and
 * OpenCode scanners, and drives the single or repeated output. parseArguments reads the arguments
 * left to right; an option that takes a value uses up the next argument, and the first bad
 * argument ends parsing with a one-line error. A Reporter keeps both scanners, so each report()
 * call in run() reads through the same ones. run emits one line per round. Each round is reported
 * as of options.now when that is set, or else as of the moment the round started.
 */
#include "report/UsageReport.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "platform/CLocaleNumber.hpp"

namespace kestrov::UsageReport {
namespace {

// One window of the per-model breakdown: tokens by kind, cost and the price
// row used, so that a figure can be checked against a bill.
nlohmann::json modelFigures(const std::vector<ClaudeLogScanner::ModelFigures>& figures) {
  // An empty figures list still yields an empty JSON array. An empty priceKey means no price row
  // matched, and is written as "unpriced".
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : figures) {
    list.push_back({{"model", f.model},
                    {"priceRow", f.priceKey.empty() ? "unpriced" : f.priceKey},
                    {"calls", f.calls},
                    {"inputTokens", f.tokens.input},
                    {"outputTokens", f.tokens.output},
                    {"cacheWrite5mTokens", f.tokens.cacheWrite5m},
                    {"cacheWrite1hTokens", f.tokens.cacheWrite1h},
                    {"cacheReadTokens", f.tokens.cacheRead},
                    {"cost", f.cost}});
  }
  return list;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A whole number above 0 written in decimal digits only.
std::optional<std::int64_t> parseRounds(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes no plus sign and sets an error on empty or out-of-range text. So "12" gives
  // 12, "12x" fails the end check, and both "+3" and "99999999999999999999" yield nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      text.front() == '-' || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const char* const kHelpText =
    "usage: kestrov-ai-usage-report [--now UNIXSECONDS] [--by-model]\n"
    "                               [--watch SECONDS [--rounds N]]\n"
    "Prints today's and this week's cost and tokens from Claude Code's logs and\n"
    "OpenCode's databases, as the ai-usage widgets see them. Reads CLAUDE_CONFIG_DIR,\n"
    "XDG_CONFIG_HOME, OPENCODE_DATA_DIR, XDG_DATA_HOME, KESTROV_AI_USAGE_PRICES, HOME\n"
    "and TZ.\n"
    "--now reports as of that instant instead of the current time.\n"
    "--by-model adds the Claude figures per model for today and the week: tokens by\n"
    "kind, cost, and the price row used (or \"unpriced\").\n"
    "--watch reads again every SECONDS (above 0, at most 86400; fractions allowed)\n"
    "and prints one JSON object per line each time, until interrupted; each read\n"
    "after the first reads only what changed. --rounds stops after N lines.";

ParsedArguments parseArguments(const std::vector<std::string_view>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // When an option that needs a value comes last, its error message says "nothing" where the
    // value would be.
    bool hasValue = i + 1 < arguments.size();
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--by-model") {
      options.byModel = true;
    } else if (argument == "--now") {
      std::optional<double> seconds;
      // The ++i uses up the value, so the error message below quotes it and the loop does not read
      // it again. Any next argument is taken as the value, even "--by-model".
      if (hasValue) seconds = parseCLocaleDouble(arguments[++i]);
      if (!seconds || !std::isfinite(*seconds)) {
        return {std::nullopt, "--now takes seconds since 1970, not " +
                                  (hasValue ? quoted(arguments[i]) : std::string("nothing"))};
      }
      // Negative and fractional instants are accepted; only non-numbers and infinities are
      // refused.
      options.now = fromUnixSeconds(*seconds);
    } else if (argument == "--watch") {
      std::optional<double> seconds;
      if (hasValue) seconds = parseCLocaleDouble(arguments[++i]);
      // NaN fails both comparisons.
      if (!seconds || !(*seconds > 0.0) || !(*seconds <= kMaxWatchInterval.count())) {
        return {std::nullopt, "--watch takes a number of seconds above 0 and at most 86400, not " +
                                  (hasValue ? quoted(arguments[i]) : std::string("nothing"))};
      }
      // "0.5" and "86400" pass the check above, while "0" and "86400.1" fail it. When an option is
      // given twice, the later value replaces the earlier one.
      options.watchInterval = Seconds(*seconds);
    } else if (argument == "--rounds") {
      std::optional<std::int64_t> rounds;
      if (hasValue) rounds = parseRounds(arguments[++i]);
      if (!rounds) {
        return {std::nullopt, "--rounds takes a whole number above 0, not " +
                                  (hasValue ? quoted(arguments[i]) : std::string("nothing"))};
      }
      options.rounds = rounds;
    } else {
      return {std::nullopt, "unknown argument " + quoted(argument) + " (try --help)"};
    }
  }
  // This check runs after the loop, so "--rounds 3 --watch 1" is accepted in either order. With
  // --help, main prints the help and never calls run, so --rounds is not refused then.
  if (options.rounds && !options.watchInterval && !options.help) {
    return {std::nullopt, "--rounds is for --watch SECONDS"};
  }
  return {options, ""};
}

Reporter::Reporter(const Environment& environment, ClaudePricing::Table& pricing,
                   std::unique_ptr<DirectoryWatcher> watcher)
    : claude_(environment, pricing, std::move(watcher)), opencode_(environment) {}

nlohmann::json Reporter::report(TimePoint now, bool byModel) {
  ClaudeLogScanner::Breakdown breakdown;
  // The per-model breakdown is only collected when byModel is set; a null pointer tells the
  // scanner to skip that work.
  ClaudeLogScanner::Result claude = claude_.scanUncached(now, byModel ? &breakdown : nullptr);
  // When the OpenCode scanner returns nullopt, "opencode" keeps its null value below.
  std::optional<OpenCodeUsageScanner::Result> opencode = opencode_.scanUncached(now);
  nlohmann::json report = {
      {"claude",
       {{"costToday", claude.costToday},
        {"costThisWeek", claude.costThisWeek},
        {"tokensToday", claude.tokensToday},
        {"tokensThisWeek", claude.tokensThisWeek}}},
      {"opencode", nullptr},
  };
  if (byModel) {
    report["claude"]["byModel"] = {{"today", modelFigures(breakdown.today)},
                                   {"week", modelFigures(breakdown.week)}};
  }
  if (opencode) {
    report["opencode"] = {{"costToday", opencode->costToday},
                          {"costThisWeek", opencode->costThisWeek},
                          {"tokensToday", opencode->tokensToday},
                          {"tokensThisWeek", opencode->tokensThisWeek},
                          {"series", opencode->series}};
  }
  return report;
}

bool run(const Options& options, Reporter& reporter, const Clock& clock, Sleeper& sleeper,
         const std::function<bool(const std::string& line)>& emit) {
  TimePoint roundStart = clock.now();
  for (std::int64_t round = 1;; ++round) {
    // A false from emit means the output failed. No further round is read.
    if (!emit(reporter.report(options.now.value_or(roundStart), options.byModel).dump())) {
      return false;
    }
    // Without --watch there is one round. `round` counts the lines emitted, so "--rounds 1" stops
    // after the first.
    if (!options.watchInterval || (options.rounds && round >= *options.rounds)) return true;
    // A steady beat: the next round starts one interval after this one did.
    TimePoint next =
        roundStart + std::chrono::duration_cast<TimePoint::duration>(*options.watchInterval);
    // For example, with a 5 s interval and a round that took 2 s, the loop sleeps 3 s. After a
    // round that took 7 s it does not sleep at all.
    TimePoint current = clock.now();
    if (next > current) sleeper.sleepFor(Seconds(next - current));
    // The next round is timed from here, so any overshoot in the sleep, or a slow round, moves
    // every later round back by that much.
    roundStart = clock.now();
  }
}

}  // namespace kestrov::UsageReport
