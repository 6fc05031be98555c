/*
 * Builds a FileSnapshot from stat, following links. The modification time is folded into one
 * nanosecond count so that snapshots compare with plain ==.
 */
#include "platform/FileSnapshot.hpp"

#include <sys/stat.h>

namespace kestrov {

std::optional<FileSnapshot> snapshotFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileSnapshot snapshot;
  snapshot.device = static_cast<std::uint64_t>(info.st_dev);
  snapshot.inode = static_cast<std::uint64_t>(info.st_ino);
  snapshot.size = static_cast<std::int64_t>(info.st_size);
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  // For example, tv_sec 2 and tv_nsec 500 give 2000000500.
  snapshot.modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 +
                        static_cast<std::int64_t>(modified.tv_nsec);
  return snapshot;
}

}  // namespace kestrov
