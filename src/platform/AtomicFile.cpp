#include "platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/FileDescriptor.hpp"

namespace kestrov {
namespace {

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<PreparedFile> PreparedFile::create(const std::string& path) {
  // Through a symbolic link (a dotfiles manager's, say) the link stays and
  // its target gets the new content.
  std::string target = path;
  if (std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                           &std::free);
      resolved) {
    target = resolved.get();
  }
  std::string temporary = target + ".XXXXXX";
  // mkostemp creates the file with mode 0600, so the content is never
  // readable by others, not even for a moment.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return PreparedFile(std::move(target), std::move(temporary), fd);
}

PreparedFile::PreparedFile(std::string target, std::string temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PreparedFile::~PreparedFile() { discard(); }

void PreparedFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

bool PreparedFile::commit(std::string_view content) {
  if (fd_ < 0) return false;
  // The mode of the file as it is now, not as it was when this was made.
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  FileDescriptor file(std::exchange(fd_, -1));
  bool ok =
      ::fchmod(file.get(), mode) == 0 && writeAll(file.get(), content) && ::fsync(file.get()) == 0;
  ok = file.close() && ok;
  if (!ok || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    ::unlink(temporary_.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here changes nothing.
  FileDescriptor dir(::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

bool writeFileAtomically(const std::string& path, std::string_view content) {
  std::optional<PreparedFile> file = PreparedFile::create(path);
  return file && file->commit(content);
}

}  // namespace kestrov
