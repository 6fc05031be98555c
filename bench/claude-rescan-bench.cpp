// Measures re-scans of the Claude logs against the cold scan, on the
// generated tree of claude-scan-bench, while a writer appends to a few logs.
//
//   claude-rescan-bench [BYTES]    (or KESTROV_BENCH_BYTES; default 1 GiB)
//
// The tree is made by claude-scan-bench (run it first); this program only
// adds files of its own (writer-*.jsonl, removed again at the end), so the
// tree's expected figures stay true. Between two re-scans the writer appends
// 50 KB of new lines for every second of the widget cache's 30 seconds.
// Reported, as CPU time of this process (user and system), one core, page
// cache warm:
//   - the cold scan (a fresh scanner), median of 3;
//   - the re-scan (the same scanner, after the writer's appends), median
//     of 20, and its ratio to the cold scan;
//   - the share of a re-scan that is the listing of the tree, and a re-scan
//     with nothing new (the listing and the booking of the records kept);
//   - the peak resident memory of the whole run;
//   - the CPU of an hour of reads every 5 seconds, derived from the above;
//   - the same re-scans by a scanner whose listing the directory watcher
//     keeps up to date, instead of walking the tree each time.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "ClaudeTreeGenerator.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace fs = std::filesystem;
using namespace kestrov;

namespace {

constexpr std::int64_t kNow = 1'773'489'600;  // 2026-03-14T12:00:00Z, as claude-scan-bench
constexpr int kColdRuns = 3;
constexpr int kRescans = 20;
constexpr int kWriterFiles = 4;
constexpr std::size_t kBytesPerSecond = 50'000;
constexpr int kCacheSeconds = 30;
constexpr int kReadEverySeconds = 5;

// One assistant line of about 2 KB, stamped `at`, with its own id.
std::string assistantLine(long number, std::int64_t at) {
  time_t t = static_cast<time_t>(at);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return "{\"parentUuid\":\"p\",\"type\":\"assistant\",\"timestamp\":\"" + std::string(stamp) +
         "\",\"message\":{\"id\":\"msg_bench_" + std::to_string(number) +
         "\",\"type\":\"message\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":"
         "\"text\",\"text\":\"" +
         std::string(1700, 'w') +
         "\"}],\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":300,"
         "\"cache_read_input_tokens\":40000,\"output_tokens\":" +
         std::to_string(100 + number % 500) + "}}}\n";
}

bool same(const ClaudeLogScanner::Result& a, const ClaudeLogScanner::Result& b) {
  return a.tokensToday == b.tokensToday && a.tokensThisWeek == b.tokensThisWeek &&
         a.costToday == b.costToday && a.costThisWeek == b.costThisWeek;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = bench::claudeTreeBytes(argc, argv);
  const std::string root = "/tmp/kestrov-claude-tree-" + std::to_string(bytes);
  auto expected = tools::readClaudeTreeExpected(root);
  if (!expected || expected->bytes != bytes || expected->now != kNow) {
    std::fprintf(stderr, "no tree of %llu bytes under %s: run claude-scan-bench first\n",
                 static_cast<unsigned long long>(bytes), root.c_str());
    return 1;
  }
  const fs::path writerDirectory = fs::path(root) / "projects" / "-bench-writer";
  fs::remove_all(writerDirectory);
  fs::create_directories(writerDirectory);

  bench::pinToFirstCore();

  bench::OneVariableEnvironment env("CLAUDE_CONFIG_DIR", root);
  ClaudePricing::Table pricing;
  TimePoint now = fromUnixSeconds(static_cast<double>(kNow));

  std::vector<double> cold;
  for (int i = 0; i < kColdRuns; ++i) {
    ClaudeLogScanner::Scanner fresh(env, pricing);
    double start = bench::cpuSeconds();
    fresh.scanUncached(now);
    cold.push_back(bench::cpuSeconds() - start);
  }

  ClaudeLogScanner::Scanner scanner(env, pricing);
  scanner.scanUncached(now);
  const std::uint64_t readByColdScan = scanner.bytesRead();
  // The same, with the listing told of changes by the system's watcher.
  std::unique_ptr<DirectoryWatcher> system = makeDirectoryWatcher();
  std::optional<ClaudeLogScanner::Scanner> watched;
  if (system) {
    watched.emplace(env, pricing, std::move(system));
    watched->scanUncached(now);
  }
  std::vector<double> rescans, listings, watchedRescans;
  long lineNumber = 0;
  std::int64_t clock = kNow;
  const std::size_t perRescan = kBytesPerSecond * kCacheSeconds;
  for (int round = 0; round < kRescans; ++round) {
    clock += kCacheSeconds;
    now = fromUnixSeconds(static_cast<double>(clock));
    // The writer's lines of the last 30 seconds, spread over a few logs.
    for (int file = 0; file < kWriterFiles; ++file) {
      std::string chunk;
      while (chunk.size() < perRescan / kWriterFiles) chunk += assistantLine(lineNumber++, clock);
      std::ofstream(writerDirectory / ("writer-" + std::to_string(file) + ".jsonl"),
                    std::ios::binary | std::ios::app)
          << chunk;
    }
    double start = bench::cpuSeconds();
    scanner.scanUncached(now);
    rescans.push_back(bench::cpuSeconds() - start);
    start = bench::cpuSeconds();
    (void)scanner.filesToScan(now);
    listings.push_back(bench::cpuSeconds() - start);
    if (watched) {
      start = bench::cpuSeconds();
      watched->scanUncached(now);
      watchedRescans.push_back(bench::cpuSeconds() - start);
    }
  }
  const std::uint64_t readByRescans = scanner.bytesRead() - readByColdScan;
  // Re-scans with nothing new: the listing and the booking of what is kept.
  std::vector<double> idle;
  for (int round = 0; round < kRescans; ++round) {
    now += std::chrono::seconds(kCacheSeconds);
    double start = bench::cpuSeconds();
    scanner.scanUncached(now);
    idle.push_back(bench::cpuSeconds() - start);
  }
  ClaudeLogScanner::Result kept = scanner.scanUncached(now);
  ClaudeLogScanner::Result full = ClaudeLogScanner::Scanner(env, pricing).scanUncached(now);
  std::optional<ClaudeLogScanner::Result> viaWatcher;
  if (watched) viaWatcher = watched->scanUncached(now);

  constexpr int kCachedCalls = 100000;
  scanner.scan(now);
  double start = bench::cpuSeconds();
  for (int i = 0; i < kCachedCalls; ++i) scanner.scan(now + std::chrono::seconds(1));
  const double cached = (bench::cpuSeconds() - start) / kCachedCalls;

  const long peakKiB = bench::maxRssKiB();
  fs::remove_all(writerDirectory);

  const double coldMedian = bench::median(cold), rescanMedian = bench::median(rescans);
  const double listingMedian = bench::median(listings);
  const int uncachedPerHour = 3600 / kCacheSeconds;
  const int cachedPerHour = 3600 / kReadEverySeconds - uncachedPerHour;
  const double hour = uncachedPerHour * rescanMedian + cachedPerHour * cached;
  std::printf("tree: %s, %llu files, %.1f MB; writer: %d files, %zu KB per re-scan\n", root.c_str(),
              static_cast<unsigned long long>(expected->files), expected->bytesWritten / 1e6,
              kWriterFiles, perRescan / 1000);
  std::printf("cold scan:  median %.1f ms CPU over %d fresh scanners\n", coldMedian * 1e3,
              kColdRuns);
  std::printf(
      "re-scan:    median %.2f ms CPU over %d (min %.2f, max %.2f); %.2f%% of the cold "
      "scan (goal <= 2%%)\n",
      rescanMedian * 1e3, kRescans, *std::min_element(rescans.begin(), rescans.end()) * 1e3,
      *std::max_element(rescans.begin(), rescans.end()) * 1e3, 100 * rescanMedian / coldMedian);
  std::printf(
      "  of which listing the tree: median %.2f ms (%.0f%% of a re-scan); without it "
      "%.2f ms, %.2f%% of the cold scan\n",
      listingMedian * 1e3, 100 * listingMedian / rescanMedian, (rescanMedian - listingMedian) * 1e3,
      100 * (rescanMedian - listingMedian) / coldMedian);
  std::printf("  with nothing new to read: median %.2f ms\n", bench::median(idle) * 1e3);
  std::printf("  bytes read: %.1f MB by the cold scan, %.2f MB per re-scan\n", readByColdScan / 1e6,
              readByRescans / 1e6 / kRescans);
  std::printf("peak RSS: %.1f MB (goal <= 48 MB)\n", peakKiB / 1024.0);
  std::printf(
      "an hour of reads every %d s: %d uncached re-scans x %.2f ms + %d cached reads x "
      "%.3f us = %.3f CPU-seconds (goal <= 1)\n",
      kReadEverySeconds, uncachedPerHour, rescanMedian * 1e3, cachedPerHour, cached * 1e6, hour);
  std::printf("  without the listing: %d x %.2f ms = %.3f CPU-seconds\n", uncachedPerHour,
              (rescanMedian - listingMedian) * 1e3,
              uncachedPerHour * (rescanMedian - listingMedian) + cachedPerHour * cached);
  if (!watchedRescans.empty()) {
    const double w = bench::median(watchedRescans);
    std::printf(
        "re-scan with the watched listing: median %.2f ms CPU over %d; %.2f%% of the cold "
        "scan; an hour of reads every %d s: %d x %.2f ms + %d x %.3f us = %.3f "
        "CPU-seconds\n",
        w * 1e3, kRescans, 100 * w / coldMedian, kReadEverySeconds, uncachedPerHour, w * 1e3,
        cachedPerHour, cached * 1e6, uncachedPerHour * w + cachedPerHour * cached);
    std::printf("watched kept-state result %s a fresh scanner's\n",
                same(*viaWatcher, full) ? "equals" : "DIFFERS FROM");
  } else {
    std::printf("no directory watcher on this system\n");
  }
  std::printf("kept-state result %s a fresh scanner's\n",
              same(kept, full) ? "equals" : "DIFFERS FROM");
  return same(kept, full) && (!viaWatcher || same(*viaWatcher, full)) ? 0 : 1;
}
