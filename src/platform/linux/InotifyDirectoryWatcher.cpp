// The directory watcher on Linux: one inotify instance, one watch per
// directory, drained without blocking whenever the changes are asked for.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/DirectoryWatcher.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestrov {
namespace {

// Entries coming and going, content and status changes of the entries, and
// the directory itself going away. Links to directories are followed, as a
// listing that opens the path follows them.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// After these, the watches no longer describe the tree: a watched directory
// left it (its old path stays attached to the watch) or a watch is gone.
constexpr std::uint32_t kLostEvents =
    IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

FileDescriptor openInotify() { return FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)); }

std::string joined(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

void sortUnique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

class InotifyDirectoryWatcher final : public DirectoryWatcher {
 public:
  explicit InotifyDirectoryWatcher(FileDescriptor fd) : fd_(std::move(fd)) {}

  WatchOutcome watch(const std::string& directory) override {
    if (!fd_.valid()) return WatchOutcome::Failed;
    int wd = ::inotify_add_watch(fd_.get(), directory.c_str(), kWatchMask);
    if (wd < 0) {
      switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ELOOP:
        case ENAMETOOLONG:
          return WatchOutcome::NotWatchable;
        default:  // ENOSPC (the user's limit of watches), ENOMEM, ...
          return WatchOutcome::Failed;
      }
    }
    // A directory reached by two paths has one watch; report both.
    std::vector<std::string>& paths = paths_[wd];
    if (std::find(paths.begin(), paths.end(), directory) == paths.end()) {
      paths.push_back(directory);
    }
    return WatchOutcome::Watching;
  }

  DirectoryChanges takeChanges() override {
    DirectoryChanges changes;
    if (!fd_.valid()) {
      changes.walkEverything = true;
      return changes;
    }
    for (;;) {
      ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        changes.walkEverything = true;
        break;
      }
      addEvents(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), changes);
    }
    sortUnique(changes.directories);
    sortUnique(changes.files);
    return changes;
  }

  void clear() override {
    // A fresh instance drops every watch and every queued event at once; the
    // old one's removal events never reach the new queue.
    paths_.clear();
    fd_.close();
    fd_ = openInotify();
  }

  bool reportsFileWrites() const override { return true; }

 private:
  void addEvents(std::string_view bytes, DirectoryChanges& changes) {
    std::size_t at = 0;
    while (bytes.size() - at >= sizeof(struct inotify_event)) {
      // Copied out: the buffer's bytes are not an inotify_event object.
      struct inotify_event event {};
      std::memcpy(&event, bytes.data() + at, sizeof event);
      std::size_t nameStart = at + sizeof event;
      std::size_t nameLength = std::min<std::size_t>(event.len, bytes.size() - nameStart);
      std::string_view name(bytes.data() + nameStart, nameLength);
      name = name.substr(0, name.find('\0'));  // the kernel pads names with NULs
      addEvent(event, name, changes);
      at = nameStart + event.len;
    }
  }

  void addEvent(const struct inotify_event& event, std::string_view name,
                DirectoryChanges& changes) {
    if ((event.mask & kLostEvents) != 0) {
      changes.walkEverything = true;
      if ((event.mask & IN_IGNORED) != 0) paths_.erase(event.wd);
      return;
    }
    auto it = paths_.find(event.wd);
    if (it == paths_.end()) return;
    for (const std::string& directory : it->second) {
      if (name.empty() || (event.mask & kEntryEvents) != 0) {
        // The directory's own status, or its list of entries.
        changes.directories.push_back(directory);
      } else if ((event.mask & IN_ISDIR) != 0) {
        // A subdirectory's status (it may have become unreadable).
        changes.directories.push_back(joined(directory, name));
      } else {
        changes.files.push_back(joined(directory, name));
      }
    }
  }

  FileDescriptor fd_;
  std::unordered_map<int, std::vector<std::string>> paths_;
  // Room for many events per read; each takes 16 bytes and its name.
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace

std::unique_ptr<DirectoryWatcher> makeDirectoryWatcher() {
  FileDescriptor fd = openInotify();
  if (!fd.valid()) return nullptr;
  return std::make_unique<InotifyDirectoryWatcher>(std::move(fd));
}

}  // namespace kestrov
