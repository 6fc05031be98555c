#pragma once

// What the benchmarks share: an environment holding one variable, the
// process's CPU time and peak resident set, the median of a run, and a
// pin to one core so that runs compare, and the size of the generated Claude
// log tree the Claude benchmarks share.

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Environment.hpp"

namespace kestrov::bench {

// An environment with one variable set (the data directory a benchmark
// points a scanner at), no home and the root as working directory.
class OneVariableEnvironment : public Environment {
 public:
  OneVariableEnvironment(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}
  std::optional<std::string> variable(const std::string& name) const override {
    if (name == name_) return value_;
    return std::nullopt;
  }
  std::string homeDirectory() const override { return "/nonexistent"; }
  std::string currentDirectory() const override { return "/"; }

 private:
  std::string name_;
  std::string value_;
};

// The CPU time of the whole process so far, in seconds.
inline double cpuSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's peak resident set so far, in KiB.
inline long maxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Keeps the process on the first core, so that a run is not moved mid-way.
inline void pinToFirstCore() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
}

// The size of the generated Claude log tree: the first argument, else
// KESTROV_BENCH_BYTES, else 1 GiB. The generator's days are UTC days, so the
// process's time zone is set to UTC as well.
inline std::uint64_t claudeTreeBytes(int argc, char** argv) {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  if (const char* env = std::getenv("KESTROV_BENCH_BYTES")) bytes = std::strtoull(env, nullptr, 10);
  if (argc > 1) bytes = std::strtoull(argv[1], nullptr, 10);
  setenv("TZ", "UTC", 1);
  tzset();
  return bytes;
}

}  // namespace kestrov::bench
