// kestrov-ai-usage-report: runs the Claude Code log scanner and the OpenCode
// scanner, with the same environment rules as the plug-in, and prints what the
// widgets' local figures are based on as one JSON object per line: once, or
// every few seconds with --watch.

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "platform/Environment.hpp"
#include "platform/Sleeper.hpp"
#include "platform/StopSignals.hpp"
#include "report/UsageReport.hpp"
#include "usage/ClaudePricing.hpp"

using namespace kestrov;

namespace {

// Held while a line is written: a stop signal waits for it, so that a watch
// never ends inside a line.
std::mutex outputMutex;

bool writeLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  UsageReport::ParsedArguments parsed = UsageReport::parseArguments(arguments);
  if (!parsed.options) {
    std::fprintf(stderr, "kestrov-ai-usage-report: %s\n", parsed.error.c_str());
    return 2;
  }
  const UsageReport::Options& options = *parsed.options;
  if (options.help) {
    std::puts(UsageReport::kHelpText);
    return 0;
  }

  // This program's own wiring: the scanners and their price table, on the
  // real environment. A bad file of prices stops it as it stops the plug-in.
  const Environment& environment = processEnvironment();
  std::optional<ClaudePricing::Table> pricing;
  try {
    pricing.emplace(ClaudePricing::loadTable(environment));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrov-ai-usage-report: %s\n", e.what());
    return 1;
  }
  if (options.watchInterval) {
    // Ctrl-C or SIGTERM ends a watch at once, but never inside a line: the
    // lock is taken for good, and the process ends by the signal.
    deferStopSignals([] { outputMutex.lock(); });
  }
  UsageReport::Reporter reporter(environment, *pricing, makeDirectoryWatcher());
  return UsageReport::run(options, reporter, systemClock(), systemSleeper(), writeLine) ? 0 : 1;
}
