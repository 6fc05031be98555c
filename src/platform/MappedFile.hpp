#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrov {

// A whole file mapped read-only into memory, unmapped on destruction. The
// bytes are a snapshot only as far as the file is not rewritten in place;
// appends after mapping are not seen.
class MappedFile {
 public:
  // Maps the file at `path`; nullopt when it cannot be opened, examined or
  // mapped (never throws). An empty file maps to an empty view.
  static std::optional<MappedFile> open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

  // Tells the system that the pages wholly inside [offset, offset + length)
  // will not be read again, so they stop counting as resident memory. Best
  // effort; the bytes stay readable (they are paged in again on access).
  void release(std::size_t offset, std::size_t length);

 private:
  MappedFile(const char* data, std::size_t size, std::size_t mappedSize)
      : data_(data), size_(size), mappedSize_(mappedSize) {}
  void unmap();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mappedSize_ = 0;
};

}  // namespace kestrov
