/*
 * Reads a whole file into FileContent with open and read. ENOENT becomes NotFound, and any other
 * errno becomes OtherError with a std::error_code.
 */
#include "platform/FileReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.hpp"

namespace kestrov {
namespace {

FileContent failure(int error) {
  FileContent result;
  result.status = error == ENOENT ? FileContent::Status::NotFound : FileContent::Status::OtherError;
  result.error = std::error_code(error, std::generic_category());
  return result;
}

}  // namespace

FileContent readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of executed children; FileDescriptor closes it on every
  // return.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure(errno);
  FileContent result;
  char chunk[65536];
  for (;;) {
    // Reads 64 KiB at a time until read returns 0. EINTR is retried, and any other error discards
    // the bytes gathered so far.
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    result.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  result.status = FileContent::Status::Okay;
  return result;
}

}  // namespace kestrov
