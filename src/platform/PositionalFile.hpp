#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "common/Time.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestrov {

// A regular file opened for reads at given offsets (pread), which never map
// it: a file cut short while it is read gives a short read, not a signal.
class PositionalFile {
 public:
  // What fstat said when the file was opened.
  struct Status {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    TimePoint modified;
  };

  // The outcome of one read: the bytes read (0 at or past the end), or the
  // system's reason when the read failed.
  struct Read {
    std::size_t bytes = 0;
    std::error_code error;
  };

  // Opens `path` without waiting (a FIFO or device is refused, not opened
  // for good) and only when it is a regular file after following links.
  // A failed open gives an object that is not open(), with error() set.
  static PositionalFile open(const std::string& path);

  bool isOpen() const { return descriptor_.valid(); }
  const std::error_code& error() const { return error_; }
  const Status& status() const { return status_; }

  // Reads up to `length` bytes at `offset` into `into`, retrying after
  // interruptions and short reads until `length` bytes, the end of the file
  // or an error. Fewer bytes than asked means the file ends there now.
  Read read(std::uint64_t offset, char* into, std::size_t length) const;

  // Tells the system the file is about to be read front to back from
  // `offset`, so it reads ahead generously. Best effort.
  void adviseSequential(std::uint64_t offset) const;

 private:
  FileDescriptor descriptor_;
  Status status_;
  std::error_code error_;
};

// Reads at most `length` bytes of the regular file at `path` from `offset`
// on (fewer at its end; none past it), so a file cut short meanwhile only
// reads short. nullopt when the file cannot be opened or read, or is no
// regular file. Never throws.
std::optional<std::string> readFileRange(const std::string& path, std::uint64_t offset,
                                         std::uint64_t length);

}  // namespace kestrov
