/*
 * Wraps the three system calls of a directory lock: mkdir takes it, stat tells its age and rmdir
 * gives it up.
 */
#include "platform/LockDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrov {

LockDirectoryStatus makeLockDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return LockDirectoryStatus::Made;
  // errno is read at once after the failed mkdir, before any other call can change it.
  return errno == EEXIST ? LockDirectoryStatus::Exists : LockDirectoryStatus::Failed;
}

std::optional<TimePoint> modificationTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Whole seconds are plenty for a staleness bound of a minute.
  return fromUnixSeconds(static_cast<double>(info.st_mtime));
}

bool removeLockDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace kestrov
