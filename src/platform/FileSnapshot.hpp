#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrov {

// What stat says about one file: enough to tell whether it was replaced
// (identity) or written to (size, modification time) since the last look.
struct FileSnapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // nanoseconds since the epoch

  bool operator==(const FileSnapshot&) const = default;
};

// The snapshot of the file at `path`, following symbolic links; nullopt when
// it cannot be examined (missing, no permission). Never throws.
std::optional<FileSnapshot> snapshotFile(const std::string& path);

}  // namespace kestrov
