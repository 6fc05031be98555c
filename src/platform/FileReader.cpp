#include "platform/FileReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kestrov {
namespace {

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "not a regular file"; }
};

FileContent failure(std::error_code error) {
  FileContent result;
  result.status = error == std::errc::no_such_file_or_directory ? FileContent::Status::NotFound
                                                                : FileContent::Status::OtherError;
  result.error = error;
  return result;
}

std::error_code systemError(int error) { return {error, std::generic_category()}; }

}  // namespace

std::error_code notRegularFileError() {
  static const FileErrorCategory* category = new FileErrorCategory();
  return {1, *category};
}

RegularFile openRegularFile(const std::string& path) {
  RegularFile result;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    result.error = systemError(errno);
    return result;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    result.error = systemError(errno);
    return result;
  }
  if (!S_ISREG(info.st_mode) || info.st_size < 0) {
    result.error = S_ISDIR(info.st_mode) ? systemError(EISDIR) : notRegularFileError();
    return result;
  }
  // Regular files never block anyway; clearing the flag keeps later reads
  // plain blocking reads on every platform.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    result.error = systemError(errno);
    return result;
  }
  result.size = static_cast<std::uint64_t>(info.st_size);
  result.descriptor = std::move(file);
  return result;
}

FileContent readFile(const std::string& path, std::uint64_t maxBytes) {
  RegularFile file = openRegularFile(path);
  if (!file.descriptor.valid()) return failure(file.error);
  if (file.size > maxBytes) return failure(systemError(EFBIG));
  FileContent result;
  result.bytes.reserve(static_cast<std::size_t>(file.size));
  constexpr std::size_t kChunkSize = 65536;
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (;;) {
    ssize_t n = ::read(file.descriptor.get(), chunk.get(), kChunkSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(systemError(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::uint64_t>(n) > maxBytes - result.bytes.size()) {
      return failure(systemError(EFBIG));
    }
    result.bytes.append(chunk.get(), static_cast<std::size_t>(n));
  }
  result.status = FileContent::Status::Okay;
  return result;
}

}  // namespace kestrov
