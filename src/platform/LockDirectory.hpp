#pragma once

#include <optional>
#include <string>

#include "common/Time.hpp"

namespace kestrov {

// What an attempt to make a lock directory found.
enum class LockDirectoryStatus {
  Made,    // the directory was made: the lock is ours
  Exists,  // something is already there: another holder's lock
  Failed,  // it cannot be made (no parent directory, no permission, ...)
};

// Makes the directory `path` (mode 0700), the atomic step of a directory
// lock that several processes share.
LockDirectoryStatus makeLockDirectory(const std::string& path);
// The modification time of `path`; nullopt when it cannot be read.
std::optional<TimePoint> modificationTime(const std::string& path);
// Removes the (empty) directory `path`; false when that fails.
bool removeLockDirectory(const std::string& path);

}  // namespace kestrov
