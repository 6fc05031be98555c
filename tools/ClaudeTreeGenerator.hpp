#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrov::tools {

// What to generate: a Claude configuration directory whose "projects" tree
// holds about `bytes` bytes of session logs over the three weeks before
// `now` (seconds since the epoch). The same options give the same tree.
struct ClaudeTreeOptions {
  std::string out;
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::int64_t now = 0;
  std::uint64_t variant = 0;
};

// The figures a correct scan of the tree at `now` reports, worked out while
// writing it, in the local time zone in force (TZ); plus what was generated.
struct ClaudeTreeExpected {
  double costToday = 0;
  double costThisWeek = 0;
  std::int64_t tokensToday = 0;
  std::int64_t tokensThisWeek = 0;
  std::uint64_t bytes = 0;  // the size asked for
  std::int64_t now = 0;
  std::uint64_t variant = 0;
  std::uint64_t bytesWritten = 0;  // all log files, hidden and stale ones included
  std::uint64_t files = 0;
};

// Writes the tree below options.out (which should be empty or absent) and
// out/expected.json; returns the expected figures. Throws std::runtime_error
// when a file cannot be written.
ClaudeTreeExpected makeClaudeTree(const ClaudeTreeOptions& options);

// The expected.json of a tree made earlier; nullopt when absent or unreadable.
std::optional<ClaudeTreeExpected> readClaudeTreeExpected(const std::string& out);

}  // namespace kestrov::tools
