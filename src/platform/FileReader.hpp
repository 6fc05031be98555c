#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "platform/FileDescriptor.hpp"

namespace kestrov {

// What reading a whole file gave: its bytes, or whether it is missing or
// could not be read, and why.
struct FileContent {
  enum class Status { Okay, NotFound, OtherError };
  Status status = Status::OtherError;
  std::string bytes;      // the whole file, when Okay
  std::error_code error;  // the system's reason otherwise; error.message() is its text
};

// A file opened for reading that was a regular file when it was opened.
struct RegularFile {
  FileDescriptor descriptor;  // invalid on failure
  std::uint64_t size = 0;     // its size when it was opened
  std::error_code error;      // why it could not be opened, otherwise
};

// Opens `path` for reading without ever waiting: a FIFO without a writer or a
// device would block a plain open, so the open does not block, fstat must
// show a regular file, and only then is the descriptor made blocking again.
// Anything but a regular file (after following links) fails with
// notRegularFileError(). Never throws.
RegularFile openRegularFile(const std::string& path);

// The reason given for a path that names a FIFO, a socket, a device or a
// directory where a regular file was expected ("not a regular file").
std::error_code notRegularFileError();

// Reads the whole regular file at `path`, at most `maxBytes` of it: a larger
// file fails with EFBIG ("File too large") and nothing is read beyond the
// limit. Never throws for a missing, unreadable or odd file (a FIFO, a
// directory): that is the Status.
FileContent readFile(const std::string& path,
                     std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace kestrov
