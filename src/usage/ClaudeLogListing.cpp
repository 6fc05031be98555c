#include "usage/ClaudeLogListing.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "usage/ClaudeLogScanner.hpp"

namespace kestrov::ClaudeLogScanner {
namespace {

// However quiet the watcher, the trees are walked again this often: a change
// the kernel does not report (a network file system, a write through a
// mapping) is seen within that time.
constexpr auto kWalkInterval = std::chrono::minutes(10);

bool isJsonl(std::string_view name) {
  constexpr std::string_view kExtension = ".jsonl";
  // "x.jsonl" has the extension; ".jsonl" alone is a hidden name and is
  // already skipped by the walk.
  return name.size() > kExtension.size() &&
         name.substr(name.size() - kExtension.size()) == kExtension;
}

bool isListed(const WalkedFile& file, TimePoint modifiedAfter) {
  return file.isRegular && file.modified && *file.modified >= modifiedAfter;
}

LogFile logFile(std::string path, const WalkedFile& file) {
  return {std::move(path), file.device, file.inode, file.size, *file.modified};
}

// The listing without a watcher: every tree walked afresh.
std::vector<LogFile> walkedList(const std::vector<std::string>& roots, TimePoint modifiedAfter) {
  std::vector<LogFile> files;
  for (const std::string& directory : roots) {
    for (WalkedFile& walked : walkFiles(directory, isJsonl)) {
      if (!isListed(walked, modifiedAfter)) continue;
      files.push_back(logFile(std::move(walked.path), walked));
    }
  }
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.path < b.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const LogFile& a, const LogFile& b) { return a.path == b.path; }),
              files.end());
  return files;
}

bool sameDirectory(const Subdirectory& a, const Subdirectory& b) {
  return a.path == b.path && a.inode == b.inode;
}

}  // namespace

LogListing::LogListing(const Environment& environment, std::unique_ptr<DirectoryWatcher> watcher)
    : environment_(environment), watcher_(std::move(watcher)) {}

std::vector<std::string> LogListing::projectDirectories() const {
  std::vector<std::string> directories;
  for (const std::string& root : claudeConfigRoots(environment_)) {
    std::string projects = root;
    if (projects.empty() || projects.back() != '/') projects += '/';
    projects += "projects";
    directories.push_back(std::move(projects));
  }
  return directories;
}

std::vector<LogFile> LogListing::list(TimePoint now, TimePoint modifiedAfter) {
  std::vector<std::string> roots = projectDirectories();
  if (!watcher_) {
    ++fullWalks_;
    return walkedList(roots, modifiedAfter);
  }
  // Taken before anything is read: a change made while reading is reported
  // again next time.
  DirectoryChanges changes = watcher_->takeChanges();
  bool due = !armedAt_ || now < *armedAt_ || now - *armedAt_ >= kWalkInterval;
  if (due || !watching_ || changes.walkEverything || roots != roots_) {
    // The watches are armed afresh unless the last attempt failed less than
    // the walk interval ago: a user at the limit of watches gets plain
    // walks, not a thousand failing calls on each.
    walkAll(now, roots, due || watching_);
  } else {
    applyChanges(changes);
  }
  if (regularStale_) {
    regular_.clear();
    for (const auto& [path, file] : files_) {
      if (file.isRegular && file.modified) regular_.push_back(logFile(path, file));
    }
    regularStale_ = false;
  }
  std::vector<LogFile> files;
  for (const LogFile& file : regular_) {
    if (file.modified >= modifiedAfter) files.push_back(file);
  }
  return files;
}

void LogListing::walkAll(TimePoint now, const std::vector<std::string>& roots, bool arm) {
  ++fullWalks_;
  directories_.clear();
  files_.clear();
  links_.clear();
  regularStale_ = true;
  roots_ = roots;
  if (arm) {
    watcher_->clear();
    armedAt_ = now;
  }
  watching_ = arm;
  for (const std::string& root : roots) walkBelow(root, true);
  // Watches that cannot all be trusted are given back.
  if (arm && !watching_) watcher_->clear();
}

void LogListing::walkBelow(const std::string& top, bool isRoot) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string directory = std::move(pending.back());
    pending.pop_back();
    if (directories_.count(directory) != 0) continue;  // reached through another root
    // Watched before it is read, so that nothing made in between goes
    // unnoticed. A subdirectory that is not there (any more) is fine: its
    // parent reports it coming back. A root has no watched parent.
    if (watching_) {
      WatchOutcome outcome = watcher_->watch(directory);
      if (outcome == WatchOutcome::Failed || (outcome == WatchOutcome::NotWatchable && isRoot)) {
        watching_ = false;
      }
    }
    isRoot = false;
    DirectoryEntries entries = listDirectory(directory, isJsonl);
    for (auto it = entries.subdirectories.rbegin(); it != entries.subdirectories.rend(); ++it) {
      pending.push_back(it->path);
    }
    remember(directory, std::move(entries));
  }
}

void LogListing::applyChanges(const DirectoryChanges& changes) {
  for (const std::string& directory : changes.directories) reread(directory);
  for (const std::string& path : changes.files) {
    auto known = files_.find(path);
    if (known != files_.end()) reexamine(*known);
  }
  // Without reports of writes, any file may have grown; a link's target
  // changes where no watch sees it.
  if (!watcher_->reportsFileWrites()) {
    for (auto& known : files_) reexamine(known);
  } else {
    for (const std::string& path : links_) reexamine(*files_.find(path));
  }
}

void LogListing::reexamine(std::pair<const std::string, WalkedFile>& known) {
  const std::string& path = known.first;
  WalkedFile& file = known.second;
  file = examineFile(path);
  if (regularStale_) return;
  // Patched in place: a log that grew is the common case, and rebuilding the
  // list would touch every known file.
  auto at = std::lower_bound(regular_.begin(), regular_.end(), path,
                             [](const LogFile& a, const std::string& b) { return a.path < b; });
  bool present = at != regular_.end() && at->path == path;
  if (file.isRegular && file.modified) {
    if (present) {
      *at = logFile(path, file);
    } else {
      regular_.insert(at, logFile(path, file));
    }
  } else if (present) {
    regular_.erase(at);
  }
}

void LogListing::reread(const std::string& directory) {
  auto known = directories_.find(directory);
  if (known == directories_.end()) return;  // not (or no longer) below a root
  // Watched again: a directory that was unreadable when first met had none.
  if (watching_ && watcher_->watch(directory) == WatchOutcome::Failed) watching_ = false;
  DirectoryEntries entries = listDirectory(directory, isJsonl);
  KnownDirectory old = std::move(known->second);
  directories_.erase(known);
  for (const std::string& path : old.files) dropFile(path);
  // Subdirectories that left, or were replaced by another of the same name.
  for (const Subdirectory& before : old.subdirectories) {
    bool kept = std::any_of(entries.subdirectories.begin(), entries.subdirectories.end(),
                            [&](const Subdirectory& now) { return sameDirectory(before, now); });
    if (!kept) forget(before.path);
  }
  std::vector<std::string> arrived;
  for (const Subdirectory& now : entries.subdirectories) {
    if (directories_.count(now.path) == 0) arrived.push_back(now.path);
  }
  remember(directory, std::move(entries));
  for (const std::string& path : arrived) walkBelow(path, false);
}

void LogListing::remember(const std::string& directory, DirectoryEntries entries) {
  KnownDirectory known;
  known.subdirectories = std::move(entries.subdirectories);
  known.files.reserve(entries.files.size());
  for (WalkedFile& file : entries.files) {
    known.files.push_back(file.path);
    if (file.isLink) links_.insert(file.path);
    std::string path = file.path;
    files_.insert_or_assign(std::move(path), std::move(file));
  }
  directories_[directory] = std::move(known);
  regularStale_ = true;
}

void LogListing::forget(const std::string& directory) {
  std::vector<std::string> pending{directory};
  while (!pending.empty()) {
    auto known = directories_.find(pending.back());
    pending.pop_back();
    if (known == directories_.end()) continue;
    for (const std::string& path : known->second.files) dropFile(path);
    for (const Subdirectory& sub : known->second.subdirectories) pending.push_back(sub.path);
    directories_.erase(known);
  }
}

void LogListing::dropFile(const std::string& path) {
  files_.erase(path);
  links_.erase(path);
  regularStale_ = true;
}

}  // namespace kestrov::ClaudeLogScanner
