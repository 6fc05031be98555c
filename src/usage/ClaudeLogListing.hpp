#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Time.hpp"
#include "platform/Environment.hpp"

namespace kestrov::ClaudeLogScanner {

// A log file as the listing last saw it: its path, identity and length.
struct LogFile {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  TimePoint modified;
};

// The log files below the "projects" directory of every configured Claude
// root (claudeConfigRoots), as the scanner reads them.
class LogListing {
 public:
  explicit LogListing(const Environment& environment);

  // The regular *.jsonl files (hidden entries skipped; a symbolic link to a
  // regular file counts, with its target's status) whose modification time
  // is not before `modifiedAfter`, sorted by path, each with its status as
  // of this call. A path reached through two roots is listed once.
  std::vector<LogFile> list(TimePoint now, TimePoint modifiedAfter);

  // The "projects" directories of the configured roots, in order.
  std::vector<std::string> projectDirectories() const;

 private:
  const Environment& environment_;
};

}  // namespace kestrov::ClaudeLogScanner
