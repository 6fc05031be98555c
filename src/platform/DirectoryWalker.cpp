/*
 * Lists and walks directory trees with POSIX calls, filling WalkedFile records from stat data.
 * listDirectory reads one directory and splits its entries into subdirectories and into files that
 * the `wanted` filter accepts. walkFiles drives listDirectory with a stack of pending paths, so
 * the tree is read depth first. examineFile and pathExists look at one path. standardizedPath
 * cleans a path by text alone and never touches the disk.
 */
#include "platform/DirectoryWalker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrov {
namespace {

// Picks the platform's nanosecond modification-time field and adds seconds and nanoseconds;
// duration_cast truncates when TimePoint's tick is coarser than a nanosecond.
TimePoint modificationTime(const struct stat& info) {
#if defined(__APPLE__)
  const struct timespec& mtime = info.st_mtimespec;
#else
  const struct timespec& mtime = info.st_mtim;
#endif
  auto since = std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

// A separator is added only when `directory` lacks a trailing one, so "/" plus "a" gives "/a", "d"
// plus "a" gives "d/a", and an empty directory gives "/a".
std::string joined(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Copies whichever status the caller fetched; for a link that was followed, these are the target's
// fields.
void describe(const struct stat& info, WalkedFile& file) {
  file.modified = modificationTime(info);
  file.isRegular = S_ISREG(info.st_mode);
  file.device = static_cast<std::uint64_t>(info.st_dev);
  file.inode = static_cast<std::uint64_t>(info.st_ino);
  file.size = static_cast<std::int64_t>(info.st_size);
}

}  // namespace

DirectoryEntries listDirectory(const std::string& directory,
                               const std::function<bool(std::string_view name)>& wanted) {
  DirectoryEntries entries;
  DIR* handle = ::opendir(directory.c_str());
  // A directory that cannot be opened returns with `readable` still false and both lists empty.
  if (handle == nullptr) return entries;
  entries.readable = true;
  while (const struct dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    // Because dot-named entries are dropped here, a hidden directory is never recorded and so
    // never entered.
    if (name.empty() || name.front() == '.') continue;  // also "." and ".."
    unsigned char type = entry->d_type;
    struct stat info {};
    bool statted = false;
    // Without a d_type from the file system, the entry is examined without following links; an
    // entry that vanished meanwhile is dropped. Anything neither a directory nor a link is classed
    // as regular here.
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      statted = true;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    // Directories are recorded by path and listed inode without a stat call. A link to a directory
    // arrives as DT_LNK, so it is never entered.
    if (type == DT_DIR) {
      entries.subdirectories.push_back(
          {joined(directory, name), static_cast<std::uint64_t>(entry->d_ino)});
      continue;
    }
    // The filter sees only non-directory names.
    if (!wanted(name)) continue;
    WalkedFile file;
    file.path = joined(directory, name);
    file.isLink = type == DT_LNK;
    // Links are examined through to their target; everything else as is.
    int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
    // The earlier no-follow status is reused for a non-link, while a link is examined again
    // through to its target.
    if (type == DT_LNK || !statted) {
      statted = ::fstatat(::dirfd(handle), entry->d_name, &info, flags) == 0;
    }
    // When examining fails, the file is still recorded with its path and isLink, but `modified`
    // stays nullopt and the other fields stay 0.
    if (statted) describe(info, file);
    entries.files.push_back(std::move(file));
  }
  ::closedir(handle);
  return entries;
}

std::vector<WalkedFile> walkFiles(const std::string& root,
                                  const std::function<bool(std::string_view name)>& wanted) {
  std::vector<WalkedFile> files;
  // Directories still to read. A stack of paths (not of open handles) keeps
  // the number of open descriptors at one however deep the tree is.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string directory = std::move(pending.back());
    pending.pop_back();
    DirectoryEntries entries = listDirectory(directory, wanted);
    for (WalkedFile& file : entries.files) files.push_back(std::move(file));
    // Visit subdirectories in the order they were listed.
    for (auto it = entries.subdirectories.rbegin(); it != entries.subdirectories.rend(); ++it) {
      pending.push_back(std::move(it->path));
    }
  }
  return files;
}

WalkedFile examineFile(std::string path) {
  WalkedFile file;
  file.path = std::move(path);
  struct stat info {};
  // lstat comes first only to learn whether the path is a link; if it fails, only the path is set.
  if (::lstat(file.path.c_str(), &info) != 0) return file;
  if (S_ISLNK(info.st_mode)) {
    file.isLink = true;
    // A dangling link returns with isLink true and no status.
    if (::stat(file.path.c_str(), &info) != 0) return file;
  }
  describe(info, file);
  return file;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &info) == 0;
}

std::string standardizedPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to start == size visits the empty last component after a trailing '/', which is then
  // dropped. For example, "a/./b/../c/" gives "a/c", "../a/.." gives "..", and "" gives ".".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // repeated separator or a dot component: nothing
    } else if (part == "..") {
      // ".." cancels a preceding name but never an earlier "..", so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb; "/.." is "/"
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace kestrov
