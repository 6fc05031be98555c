#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrov {

// The temporary file of an atomic replacement, made ahead of the content:
// a caller that must not start something it cannot finish (spending a
// single-use token, say) first makes sure the file can be written at all.
// Move-only; a file never committed is removed with its owner.
class PreparedFile {
 public:
  // Creates the temporary file (mode 0600) beside the file at `path`, or
  // beside the target of `path` when it is a symbolic link. nullopt when it
  // cannot be created.
  static std::optional<PreparedFile> create(const std::string& path);
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  // Writes `content` and renames the temporary file over the target in one
  // step; the new file keeps the permission bits of the old one, or gets 0600
  // when there was none. Returns false, leaving the old file as it was, when
  // anything fails. Once only.
  bool commit(std::string_view content);

 private:
  PreparedFile(std::string target, std::string temporary, int fd);
  void discard();

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

// Replaces the file at `path` with `content` in one step: a reader sees the
// old content or the new, never a mix. The new file keeps the permission bits
// of the old one, or gets 0600 (owner only) when there was none. A symbolic
// link is kept and its target replaced. Returns false, leaving the old file
// as it was, when anything fails.
bool writeFileAtomically(const std::string& path, std::string_view content);

}  // namespace kestrov
