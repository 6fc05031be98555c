// Times the listing of Claude logs on a generated tree: a full walk beside a
// listing that learns of changes from the directory watcher.
//
//   claude-listing-bench [BYTES]      (or KESTROV_BENCH_BYTES; default 1 GiB)
//
// The tree has the shape of claude-scan-bench's (at 1 GiB about 3,100 log
// files in 600 directories) but a place of its own under /tmp, made once and
// reused; the benchmark adds three logs of its own and removes them at the
// end.
//
// Between two listings a writer appends a few lines to three logs, as Claude
// Code does. Reported, as CPU time of this thread per listing, the median
// over the rounds:
//   (a) a full walk (the listing without a watcher),
//   (b) the listing with the system's watcher, with nothing else between
//       calls and with a full walk between them (which checks the result
//       and leaves the caches cold, as other programs do between polls),
//   (c) the same with a watcher that reports entries but not writes, so that
//       every known file is examined again on each call,
// and the first, arming call of (b), which a listing repeats every 10
// minutes. The listings of (b) and (c) are checked against a full walk's.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "ClaudeTreeGenerator.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "usage/ClaudeLogListing.hpp"

namespace fs = std::filesystem;
using namespace kestrov;
using ClaudeLogScanner::LogFile;
using ClaudeLogScanner::LogListing;

namespace {

constexpr std::int64_t kNow = 1'773'489'600;  // 2026-03-14T12:00:00Z
constexpr int kRounds = 100;
constexpr int kPollSeconds = 5;

// The system's watcher with its reports of writes withheld: the listing
// must examine every known file to see one grow.
class EntriesOnlyWatcher : public DirectoryWatcher {
 public:
  explicit EntriesOnlyWatcher(std::unique_ptr<DirectoryWatcher> inner) : inner_(std::move(inner)) {}
  WatchOutcome watch(const std::string& directory) override { return inner_->watch(directory); }
  DirectoryChanges takeChanges() override {
    DirectoryChanges changes = inner_->takeChanges();
    changes.files.clear();
    return changes;
  }
  void clear() override { inner_->clear(); }
  bool reportsFileWrites() const override { return false; }

 private:
  std::unique_ptr<DirectoryWatcher> inner_;
};

double threadCpuSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool sameListing(const std::vector<LogFile>& a, const std::vector<LogFile>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LogFile& x, const LogFile& y) {
    return x.path == y.path && x.size == y.size && x.inode == y.inode && x.modified == y.modified;
  });
}

struct Timing {
  double first = 0;   // the first call
  double median = 0;  // the calls after it, each after a few appends
  bool correct = true;
};

// Lists `rounds` times after the first call, the writer appending between
// calls; CPU time of the listing only. With `check`, each listing is also
// compared with a full walk's, which leaves the caches cold for the next.
Timing measure(LogListing& listing, const std::function<void(int)>& write, const std::string& root,
               TimePoint after, bool check) {
  bench::OneVariableEnvironment env("CLAUDE_CONFIG_DIR", root);
  Timing timing;
  TimePoint now = fromUnixSeconds(static_cast<double>(kNow));
  double start = threadCpuSeconds();
  listing.list(now, after);
  timing.first = threadCpuSeconds() - start;
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    write(round);
    now += std::chrono::seconds(kPollSeconds);
    start = threadCpuSeconds();
    std::vector<LogFile> files = listing.list(now, after);
    times.push_back(threadCpuSeconds() - start);
    if (check && !sameListing(files, LogListing(env).list(now, after))) timing.correct = false;
  }
  std::sort(times.begin(), times.end());
  timing.median = times[times.size() / 2];
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = bench::claudeTreeBytes(argc, argv);
  const std::string root = "/tmp/kestrov-claude-listing-tree-" + std::to_string(bytes);
  auto stored = tools::readClaudeTreeExpected(root);
  if (!stored || stored->bytes != bytes || stored->now != kNow || stored->variant != 0) {
    std::printf("generating %llu bytes under %s ...\n", static_cast<unsigned long long>(bytes),
                root.c_str());
    std::fflush(stdout);
    fs::remove_all(root);
    tools::makeClaudeTree({root, bytes, kNow, 0});
  }

  // One core.
  bench::pinToFirstCore();

  // The writer's logs, one in each of three project directories.
  std::vector<fs::path> logs;
  std::size_t files = 0, directories = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/projects")) {
    if (entry.is_directory()) {
      ++directories;
      if (logs.size() < 3 && entry.path().parent_path() == root + "/projects") {
        logs.push_back(entry.path() / "listing-bench-writer.jsonl");
      }
    } else if (entry.path().extension() == ".jsonl") {
      ++files;
    }
  }
  const std::string line(600, 'x');
  auto write = [&](int round) {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      std::ofstream out(logs[i], std::ios::app);
      for (int n = 0; n < 3; ++n) out << "{\"round\":" << round << ",\"pad\":\"" << line << "\"}\n";
    }
  };
  write(-1);  // the writer's logs exist before the first listing

  bench::OneVariableEnvironment env("CLAUDE_CONFIG_DIR", root);
  const TimePoint after = fromUnixSeconds(static_cast<double>(kNow - 8 * 86'400));
  LogListing walking(env);
  Timing walk = measure(walking, write, root, after, false);
  std::unique_ptr<DirectoryWatcher> system = makeDirectoryWatcher();
  if (!system) {
    std::printf("no directory watcher on this system\n");
    return 1;
  }
  LogListing watched(env, std::move(system));
  Timing watch = measure(watched, write, root, after, false);
  LogListing checked(env, makeDirectoryWatcher());
  Timing cold = measure(checked, write, root, after, true);
  LogListing restating(env, std::make_unique<EntriesOnlyWatcher>(makeDirectoryWatcher()));
  Timing restat = measure(restating, write, root, after, true);
  for (const fs::path& log : logs) fs::remove(log);

  std::size_t listed = walking.list(fromUnixSeconds(static_cast<double>(kNow)), after).size();
  std::printf("tree: %s, %zu log files (%zu within the look-back) in %zu directories\n",
              root.c_str(), files, listed, directories);
  std::printf("%d listings %d s apart, each after 3 logs grew by 3 lines; CPU per listing:\n",
              kRounds, kPollSeconds);
  std::printf("(a) full walk:               median %8.3f ms\n", walk.median * 1e3);
  std::printf("(b) watched (inotify):       median %8.3f ms   (a)/(b) = %.0f\n", watch.median * 1e3,
              walk.median / watch.median);
  std::printf("    first call, arming every watch: %.3f ms\n", watch.first * 1e3);
  const double perWalk = 600.0 / kPollSeconds;
  double amortised = watch.median + watch.first / perWalk;
  std::printf("    with the 10-minute walk spread over its %.0f calls: %.3f ms   (a)/that = %.0f\n",
              perWalk, amortised * 1e3, walk.median / amortised);
  std::printf(
      "    with a full walk between calls (cold caches): median %.3f ms   (a)/that = %.0f\n",
      cold.median * 1e3, walk.median / cold.median);
  std::printf("(c) watched, every known file examined: median %.3f ms   (a)/(c) = %.1f\n",
              restat.median * 1e3, walk.median / restat.median);
  bool correct = cold.correct && restat.correct;
  std::printf("every listing equals a full walk's: %s\n", correct ? "yes" : "NO");
  return correct ? 0 : 1;
}
