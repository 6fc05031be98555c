// Times the Claude log scan on a generated tree of realistic logs.
//
//   claude-scan-bench [BYTES]      (or KESTROV_BENCH_BYTES; default 1 GiB)
//
// The tree is made once under /tmp and reused while its expected.json matches.
// Reported, on one core with the page cache warm, as wall time and as CPU
// time (user and system) of this process, which a busy machine disturbs less:
//   (a) a cold scan (Scanner::scanUncached of a fresh scanner),
//   (b) a plain memory-mapped search for "usage":{ (the C library's memmem)
//       over the files the scan opens, those modified within the look-back
//       (no parsing): the floor of reading them,
//   (c) a cached scan,
// and the peak resident memory of the process after the scans.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "ClaudeTreeGenerator.hpp"
#include "platform/MappedFile.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace fs = std::filesystem;
using namespace kestrov;

namespace {

constexpr std::int64_t kNow = 1'773'489'600;  // 2026-03-14T12:00:00Z
constexpr int kRuns = 5;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The CPU time of this process so far (user and system), in seconds: on a
// machine shared with other work, wall time would count their turns too.
std::vector<std::string> allJsonl(const std::string& root) {
  std::vector<std::string> files;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

// (b): map each file and find every occurrence of the marker.
std::size_t plainSearch(const std::vector<std::string>& files) {
  constexpr std::size_t kStep = std::size_t{8} << 20;
  constexpr std::string_view kMarker = "\"usage\":{";
  std::size_t hits = 0;
  for (const auto& path : files) {
    auto mapped = MappedFile::open(path);
    if (!mapped) continue;
    std::string_view bytes = mapped->bytes();
    std::size_t at = 0, released = 0;
    while (at < bytes.size()) {
      const void* hit =
          memmem(bytes.data() + at, bytes.size() - at, kMarker.data(), kMarker.size());
      if (hit == nullptr) break;
      ++hits;
      at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) + kMarker.size();
      if (at - released >= kStep) {
        mapped->release(released, at - released);
        released = at;
      }
    }
  }
  return hits;
}

// (b2): the same files searched with the scanner's own marker search, a
// tuned floor rather than a plain one, shown beside it.
std::size_t markerSearch(const std::vector<std::string>& files) {
  std::size_t hits = 0;
  for (const auto& path : files) {
    auto mapped = MappedFile::open(path);
    if (!mapped) continue;
    ClaudeLogScanner::forEachMarkedLine(
        mapped->bytes(), [&](std::string_view) { ++hits; },
        [&](std::size_t offset, std::size_t length) { mapped->release(offset, length); });
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = bench::claudeTreeBytes(argc, argv);
  const std::string root = "/tmp/kestrov-claude-tree-" + std::to_string(bytes);

  // Make (or reuse) the tree and warm the page cache in a child process, so
  // the generator's memory never counts in this process's peak.
  pid_t child = fork();
  if (child == 0) {
    auto stored = tools::readClaudeTreeExpected(root);
    if (!stored || stored->bytes != bytes || stored->now != kNow || stored->variant != 0) {
      std::printf("generating %llu bytes under %s ...\n", static_cast<unsigned long long>(bytes),
                  root.c_str());
      std::fflush(stdout);
      fs::remove_all(root);
      auto start = std::chrono::steady_clock::now();
      tools::makeClaudeTree({root, bytes, kNow, 0});
      std::printf("generated in %.1f s\n", seconds(std::chrono::steady_clock::now() - start));
    }
    std::vector<char> buffer(1 << 20);
    for (const auto& path : allJsonl(root)) {
      std::ifstream in(path, std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  auto expected = tools::readClaudeTreeExpected(root);
  if (!expected) return 1;

  // One core.
  bench::pinToFirstCore();

  std::printf("tree: %s, %llu files, %.1f MB\n", root.c_str(),
              static_cast<unsigned long long>(expected->files), expected->bytesWritten / 1e6);
  long rssBefore = bench::maxRssKiB();

  bench::OneVariableEnvironment env("CLAUDE_CONFIG_DIR", root);
  ClaudePricing::Table pricing;
  ClaudeLogScanner::Scanner scanner(env, pricing);
  const TimePoint now = fromUnixSeconds(static_cast<double>(kNow));

  std::vector<double> scanTimes, searchTimes, scanCpu, searchCpu;
  ClaudeLogScanner::Result result;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = bench::cpuSeconds();
    // A fresh scanner each time: one scanner keeps what it read and would
    // only re-scan.
    ClaudeLogScanner::Scanner fresh(env, pricing);
    result = fresh.scanUncached(now);
    scanTimes.push_back(seconds(std::chrono::steady_clock::now() - start));
    scanCpu.push_back(bench::cpuSeconds() - cpuStart);
  }
  long rssAfterScan = bench::maxRssKiB();

  // The files the scan opens: those modified within the look-back.
  std::vector<std::string> files = scanner.filesToScan(now);
  std::size_t hits = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = bench::cpuSeconds();
    hits = plainSearch(files);
    searchTimes.push_back(seconds(std::chrono::steady_clock::now() - start));
    searchCpu.push_back(bench::cpuSeconds() - cpuStart);
  }

  std::vector<double> markerTimes, markerCpu;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = bench::cpuSeconds();
    markerSearch(files);
    markerTimes.push_back(seconds(std::chrono::steady_clock::now() - start));
    markerCpu.push_back(bench::cpuSeconds() - cpuStart);
  }

  scanner.scan(now);
  constexpr int kCachedCalls = 100000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCachedCalls; ++i) scanner.scan(now + std::chrono::seconds(1));
  double cachedMicros = seconds(std::chrono::steady_clock::now() - start) / kCachedCalls * 1e6;

  std::sort(scanTimes.begin(), scanTimes.end());
  std::sort(searchTimes.begin(), searchTimes.end());
  std::sort(markerTimes.begin(), markerTimes.end());
  for (auto* times : {&scanCpu, &searchCpu, &markerCpu}) std::sort(times->begin(), times->end());
  double scanMedian = scanTimes[kRuns / 2], searchMedian = searchTimes[kRuns / 2];
  bool correct = result.tokensToday == expected->tokensToday &&
                 result.tokensThisWeek == expected->tokensThisWeek &&
                 std::abs(result.costToday - expected->costToday) < 1e-6 &&
                 std::abs(result.costThisWeek - expected->costThisWeek) < 1e-6;
  std::printf("(a) uncached scan:   median %.1f ms (min %.1f ms) over %d runs, %.2f GB/s of tree\n",
              scanMedian * 1e3, scanTimes[0] * 1e3, kRuns,
              expected->bytesWritten / scanMedian / 1e9);
  std::printf("(b) plain search:    median %.1f ms (min %.1f ms), %zu of %zu files, %zu markers\n",
              searchMedian * 1e3, searchTimes[0] * 1e3, files.size(), allJsonl(root).size(), hits);
  std::printf("    ratio (a)/(b):   %.2f\n", scanMedian / searchMedian);
  std::printf(
      "(b2) marked lines:  median %.1f ms, the scanner's own search and line cutting,\n"
      "    same files, no parsing; ratio (a)/(b2): %.2f\n",
      markerTimes[kRuns / 2] * 1e3, scanMedian / markerTimes[kRuns / 2]);
  std::printf("CPU medians: (a) %.1f ms, (b) %.1f ms, (b2) %.1f ms; ratio (a)/(b): %.2f\n",
              scanCpu[kRuns / 2] * 1e3, searchCpu[kRuns / 2] * 1e3, markerCpu[kRuns / 2] * 1e3,
              scanCpu[kRuns / 2] / searchCpu[kRuns / 2]);
  std::printf("(c) cached scan:     %.3f us per call\n", cachedMicros);
  std::printf("peak RSS: %.1f MB before scanning, %.1f MB after the uncached scans\n",
              rssBefore / 1024.0, rssAfterScan / 1024.0);
  std::printf("result: today $%.4f / %lld tokens, week $%.4f / %lld tokens: %s\n", result.costToday,
              static_cast<long long>(result.tokensToday), result.costThisWeek,
              static_cast<long long>(result.tokensThisWeek),
              correct ? "matches expected.json" : "DOES NOT MATCH expected.json");
  return correct ? 0 : 1;
}
