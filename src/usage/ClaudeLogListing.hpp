#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Time.hpp"
#include "platform/DirectoryWalker.hpp"
#include "platform/DirectoryWatcher.hpp"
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
//
// Without a watcher every list() walks the trees. With one, the listing
// keeps what it saw between calls and re-reads only the directories the
// watcher reports changed, and examines again only the files it reports
// written (every known file when the watcher cannot report writes), plus
// links, whose targets change out of sight. It walks everything, and arms
// a watch on each directory, at the first call, when the roots change, when
// the watcher says changes were lost, and every 10 minutes by `now`; while a
// watch cannot be added (the user's limit of watches), every call walks.
class LogListing {
 public:
  explicit LogListing(const Environment& environment,
                      std::unique_ptr<DirectoryWatcher> watcher = nullptr);

  // The regular *.jsonl files (hidden entries skipped; a symbolic link to a
  // regular file counts, with its target's status) whose modification time
  // is not before `modifiedAfter`, sorted by path, each with its status as
  // of this call. A path reached through two roots is listed once.
  std::vector<LogFile> list(TimePoint now, TimePoint modifiedAfter);

  // The "projects" directories of the configured roots, in order.
  std::vector<std::string> projectDirectories() const;

  // How many times list() has walked the trees whole.
  std::uint64_t fullWalks() const { return fullWalks_; }

 private:
  // A directory as last read: its subdirectories and the paths of its files.
  struct KnownDirectory {
    std::vector<Subdirectory> subdirectories;
    std::vector<std::string> files;
  };

  void walkAll(TimePoint now, const std::vector<std::string>& roots, bool arm);
  void walkBelow(const std::string& top, bool isRoot);
  void reread(const std::string& directory);
  void remember(const std::string& directory, DirectoryEntries entries);
  void forget(const std::string& directory);
  void dropFile(const std::string& path);
  void reexamine(std::pair<const std::string, WalkedFile>& known);
  void applyChanges(const DirectoryChanges& changes);

  const Environment& environment_;
  std::unique_ptr<DirectoryWatcher> watcher_;
  // What the last walk and the changes since have shown.
  std::unordered_map<std::string, KnownDirectory> directories_;
  std::map<std::string, WalkedFile> files_;
  // The files that are symbolic links, examined again on every call.
  std::set<std::string> links_;
  // The regular files of files_ with their status, sorted by path: what
  // list() hands out before the window is applied. Built again after
  // entries came or went, patched when a file is examined again.
  std::vector<LogFile> regular_;
  bool regularStale_ = true;
  std::vector<std::string> roots_;
  // The last walk that armed the watches (or tried to).
  std::optional<TimePoint> armedAt_;
  // False while a watch could not be added: changes may go unreported.
  bool watching_ = false;
  std::uint64_t fullWalks_ = 0;
};

}  // namespace kestrov::ClaudeLogScanner
