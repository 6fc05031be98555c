/*
 * Maps a regular file read-only and privately, in whole pages, and owns that mapping until
 * destruction or a move replaces it. open checks the file, rounds its size up to pages and maps
 * it. release lets the kernel drop resident pages of a range that has already been read. unmap
 * runs from the destructor and from move assignment.
 */
#include "platform/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/FileDescriptor.hpp"

namespace kestrov {
namespace {

std::size_t pageSize() {
  static const std::size_t size = [] {
    long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path) {
  // Closed on return: the mapping keeps its own reference to the file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat info {};
  // Sizes above half of SIZE_MAX are refused, so rounding up to a page below cannot overflow
  // size_t.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uintmax_t>(info.st_size) > SIZE_MAX / 2) {
    return std::nullopt;
  }
  auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a zero length, so an empty file gets a null, empty view that unmap leaves alone.
  if (size == 0) return MappedFile(nullptr, 0, 0);
  std::size_t page = pageSize();
  // Rounded up to whole pages: a size of 5000 with 4096-byte pages maps 8192 bytes.
  std::size_t mappedSize = (size + page - 1) / page * page;
  void* address = ::mmap(nullptr, mappedSize, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (address == MAP_FAILED) return std::nullopt;
  // The scanner reads front to back once: let the kernel read ahead.
  ::madvise(address, mappedSize, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(address), size, mappedSize);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mappedSize_(std::exchange(other.mappedSize_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  // munmap is given the rounded length that was passed to mmap, not the file size.
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), mappedSize_);
  data_ = nullptr;
  size_ = mappedSize_ = 0;
}

void MappedFile::release(std::size_t offset, std::size_t length) {
  if (data_ == nullptr || offset >= mappedSize_) return;
  if (length > mappedSize_ - offset) length = mappedSize_ - offset;
  std::size_t page = pageSize();
  // Only pages wholly inside the range are dropped, because first rounds up and last rounds down.
  // Offset 100, length 9000, page 4096: first is 4096 and last is 8192, so one page is released.
  std::size_t first = (offset + page - 1) / page * page;
  std::size_t last = (offset + length) / page * page;
  if (last <= first) return;
  // A private read-only file mapping: dropping the pages loses nothing.
  ::madvise(const_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

}  // namespace kestrov
