#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrov {

// What asking to watch one directory gave.
enum class WatchOutcome {
  // Changes to the directory's entries will be reported.
  Watching,
  // Nothing to watch: the path is gone, is not a directory, or may not be
  // read. A listing finds nothing there either.
  NotWatchable,
  // The watch could not be added (the user's limit of watches, no memory,
  // no working watcher): changes there will go unreported.
  Failed,
};

// What changed below the watched directories since the last takeChanges.
struct DirectoryChanges {
  // Watched directories (as given to watch) whose entries were created,
  // deleted, moved in or out, or whose own status changed; sorted, unique.
  // Also a subdirectory of a watched directory whose status changed.
  std::vector<std::string> directories;
  // Files in watched directories whose content or status changed (written,
  // truncated, closed after writing, times or permissions changed), as the
  // directory's path, a '/', and the name; sorted, unique.
  std::vector<std::string> files;
  // True when changes may have been lost (the kernel's queue overflowed, a
  // watch was removed, a watched directory was deleted or moved, a read
  // failed): only a fresh look at everything is reliable.
  bool walkEverything = false;
};

// Tells which directories changed, so that a listing re-reads only those.
// Never blocks and never throws; failures come back as values.
class DirectoryWatcher {
 public:
  virtual ~DirectoryWatcher() = default;

  // Starts reporting changes of the entries of `directory`. Watching the
  // same directory again is harmless.
  virtual WatchOutcome watch(const std::string& directory) = 0;

  // The changes since the last call (or since clear), without waiting.
  virtual DirectoryChanges takeChanges() = 0;

  // Drops every watch and every change not yet taken.
  virtual void clear() = 0;

  // True when a write to a file, or a change of its times, is reported in
  // DirectoryChanges::files. When false only entries coming and going are
  // reported, and a caller must examine files itself to see them grow.
  virtual bool reportsFileWrites() const = 0;
};

// The system's watcher (inotify on Linux; elsewhere one that always asks
// for a full walk), or nullptr when it cannot be set up (for instance the
// process's limit of descriptors or the user's limit of watchers).
std::unique_ptr<DirectoryWatcher> makeDirectoryWatcher();

}  // namespace kestrov
