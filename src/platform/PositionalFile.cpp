/*
 * Opens a regular file through openRegularFile, records its fstat device, inode and modification
 * time with the opened size, and then reads it with pread at explicit offsets. readFileRange does
 * one open and one read. A failed open leaves the descriptor invalid and error_ set, so callers
 * test isOpen before reading.
 */
#include "platform/PositionalFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/FileReader.hpp"

namespace kestrov {

PositionalFile PositionalFile::open(const std::string& path) {
  PositionalFile file;
  RegularFile opened = openRegularFile(path);
  if (!opened.descriptor.valid()) {
    file.error_ = opened.error;
    return file;
  }
  struct stat info {};
  if (::fstat(opened.descriptor.get(), &info) != 0) {
    file.error_ = {errno, std::generic_category()};
    return file;
  }
  file.status_.device = static_cast<std::uint64_t>(info.st_dev);
  file.status_.inode = static_cast<std::uint64_t>(info.st_ino);
  // The size comes from openRegularFile, not from this fstat.
  file.status_.size = opened.size;
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  // Seconds and nanoseconds are summed and then cast to the TimePoint's duration.
  file.status_.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec)));
  file.descriptor_ = std::move(opened.descriptor);
  return file;
}

PositionalFile::Read PositionalFile::read(std::uint64_t offset, char* into,
                                          std::size_t length) const {
  Read result;
  // A zero-byte pread, the end of the file, ends the loop. An error returns with the count of
  // bytes already read.
  while (result.bytes < length) {
    ssize_t n = ::pread(descriptor_.get(), into + result.bytes, length - result.bytes,
                        static_cast<off_t>(offset + result.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = {errno, std::generic_category()};
      return result;
    }
    if (n == 0) break;
    result.bytes += static_cast<std::size_t>(n);
  }
  return result;
}

void PositionalFile::adviseSequential(std::uint64_t offset) const {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(descriptor_.get(), static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)offset;
#endif
}

std::optional<std::string> readFileRange(const std::string& path, std::uint64_t offset,
                                         std::uint64_t length) {
  PositionalFile file = PositionalFile::open(path);
  if (!file.isOpen()) return std::nullopt;
  // Sized by the file as opened; a file that grew since is read up to that.
  std::uint64_t size = file.status().size;
  // Offset 80 and length 50 on a 100-byte file read 20 bytes; an offset of 120 gives an empty
  // string.
  std::uint64_t available = size > offset ? size - offset : 0;
  std::string bytes(static_cast<std::size_t>(std::min(length, available)), '\0');
  PositionalFile::Read read = file.read(offset, bytes.data(), bytes.size());
  if (read.error) return std::nullopt;
  // A file cut short since it was opened leaves fewer bytes than were allocated.
  bytes.resize(read.bytes);
  return bytes;
}

}  // namespace kestrov
