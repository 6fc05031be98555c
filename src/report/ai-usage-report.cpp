// kestrov-ai-usage-report: runs the Claude Code log scanner and the OpenCode
// scanner once, with the same environment rules as the plug-in, and prints
// what the widgets' local figures are based on as one JSON object.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "platform/Environment.hpp"
#include "usage/ClaudeLogScanner.hpp"
#include "usage/ClaudePricing.hpp"
#include "usage/OpenCodeUsageScanner.hpp"

using namespace kestrov;

namespace {

// One window of the per-model breakdown: tokens by kind, cost and the price
// row used, so that a figure can be checked against a bill.
nlohmann::json modelFigures(const std::vector<ClaudeLogScanner::ModelFigures>& figures) {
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

}  // namespace

int main(int argc, char** argv) {
  TimePoint now = systemClock().now();
  bool byModel = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::puts(
          "usage: kestrov-ai-usage-report [--now UNIXSECONDS] [--by-model]\n"
          "Prints today's and this week's cost and tokens from Claude Code's logs and\n"
          "OpenCode's databases, as the ai-usage widgets see them. Reads CLAUDE_CONFIG_DIR,\n"
          "XDG_CONFIG_HOME, OPENCODE_DATA_DIR, XDG_DATA_HOME, KESTROV_AI_USAGE_PRICES, HOME\n"
          "and TZ.\n"
          "--now reports as of that instant instead of the current time.\n"
          "--by-model adds the Claude figures per model for today and the week: tokens by\n"
          "kind, cost, and the price row used (or \"unpriced\").");
      return 0;
    }
    if (std::strcmp(argv[i], "--by-model") == 0) {
      byModel = true;
      continue;
    }
    if (std::strcmp(argv[i], "--now") == 0 && i + 1 < argc) {
      char* end = nullptr;
      double seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0') {
        std::fprintf(stderr, "kestrov-ai-usage-report: --now takes seconds since 1970, not '%s'\n",
                     argv[i]);
        return 2;
      }
      now = fromUnixSeconds(seconds);
      continue;
    }
    std::fprintf(stderr, "kestrov-ai-usage-report: unknown argument '%s' (try --help)\n", argv[i]);
    return 2;
  }

  // This program's own wiring: the scanners and their price table, on the
  // real environment, each used once. A bad file of prices stops it as it
  // stops the plug-in.
  const Environment& environment = processEnvironment();
  std::optional<ClaudePricing::Table> pricing;
  try {
    pricing.emplace(ClaudePricing::loadTable(environment));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrov-ai-usage-report: %s\n", e.what());
    return 1;
  }
  ClaudeLogScanner::Breakdown breakdown;
  ClaudeLogScanner::Result claude =
      ClaudeLogScanner::Scanner(environment, *pricing, makeDirectoryWatcher())
          .scanUncached(now, byModel ? &breakdown : nullptr);
  std::optional<OpenCodeUsageScanner::Result> opencode =
      OpenCodeUsageScanner::Scanner(environment).scan(now);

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
  std::string text = report.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
