#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Time.hpp"

namespace kestrov {

// One file met while walking a directory tree.
struct WalkedFile {
  std::string path;
  // Content modification time; nullopt when the entry could not be examined.
  std::optional<TimePoint> modified;
  // True for a regular file, and for a symbolic link whose target is one.
  bool isRegular = false;
  // Identity and length of the file (of a link's target); 0 when the entry
  // could not be examined.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  // True when the entry itself is a symbolic link (the status is its
  // target's, whose changes show nowhere in this directory).
  bool isLink = false;
};

// One directory met while listing its parent.
struct Subdirectory {
  std::string path;
  // The entry's inode number as the directory lists it: a directory removed
  // and made again under the same name has another one.
  std::uint64_t inode = 0;
};

// The entries of one directory that a walk takes.
struct DirectoryEntries {
  // False when the directory could not be opened (gone, not a directory,
  // not readable); the lists are empty then.
  bool readable = false;
  std::vector<WalkedFile> files;
  std::vector<Subdirectory> subdirectories;
};

// Walks the tree below `root` depth first and returns every entry that is not
// a directory and whose name `wanted` accepts, in file-system order, with its
// modification time, kind, identity and size. Entries whose names start with a dot are
// skipped, and hidden directories are not entered. Symbolic links to
// directories are not followed (no cycles); a link to a regular file is
// reported with the target's time. Unreadable directories are skipped
// silently; an unreadable root gives an empty list.
std::vector<WalkedFile> walkFiles(const std::string& root,
                                  const std::function<bool(std::string_view name)>& wanted);

// The entries of `directory` alone, as walkFiles takes them: files whose
// names `wanted` accepts with their status, subdirectories (not hidden, not
// links) by path, each in file-system order.
DirectoryEntries listDirectory(const std::string& directory,
                               const std::function<bool(std::string_view name)>& wanted);

// The status of the file at `path` (a link's target's), as a walk reports
// it; `modified` is nullopt when it cannot be examined.
WalkedFile examineFile(std::string path);

// True when something (file, directory, anything) exists at `path`,
// following symbolic links.
bool pathExists(const std::string& path);

// The path with repeated separators and "." and ".." components removed
// lexically; a trailing separator is dropped. Relative paths stay relative.
std::string standardizedPath(std::string_view path);

}  // namespace kestrov
