#include "platform/FileRange.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileReader.hpp"

namespace kestrov {

std::optional<std::string> readFileRange(const std::string& path, std::uint64_t offset,
                                         std::uint64_t length) {
  RegularFile file = openRegularFile(path);
  if (!file.descriptor.valid()) return std::nullopt;
  // Sized by the file as opened; a file that grew since is read up to that.
  std::uint64_t available = file.size > offset ? file.size - offset : 0;
  std::string bytes(static_cast<std::size_t>(std::min(length, available)), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::pread(file.descriptor.get(), bytes.data() + filled, bytes.size() - filled,
                          static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // cut short since it was opened
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace kestrov
