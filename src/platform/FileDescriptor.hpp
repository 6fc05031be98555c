#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// An open file descriptor, closed when its owner goes. Move-only; an empty
// one holds -1.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from then on.
  int release();
  // Closes now; false when the close itself failed (a write may have been
  // lost). The object is empty afterwards either way.
  bool close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after partial writes and
// interrupted calls. A write to a socket whose peer has gone fails instead of
// raising SIGPIPE. On failure returns false and, when `error` is given, sets
// it to "write() failed: <the system's reason>".
bool writeAll(int fd, std::string_view bytes, std::string* error = nullptr);

}  // namespace kestrov
