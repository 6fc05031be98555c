#pragma once

#include <string>
#include <system_error>

namespace kestrov {

// What reading a whole file gave: its bytes, or whether it is missing or
// could not be read, and why.
struct FileContent {
  enum class Status { Okay, NotFound, OtherError };
  Status status = Status::OtherError;
  std::string bytes;      // the whole file, when Okay
  std::error_code error;  // the system's reason otherwise; error.message() is its text
};

// Reads the whole file at `path`. Never throws for a missing or unreadable
// file: that is the Status.
FileContent readFile(const std::string& path);

}  // namespace kestrov
