#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrov {

// Where a SQLite write-ahead log (the -wal file beside a database in WAL
// mode) stood: its generation (the salts, new each time the log restarts
// from its beginning), its page size, and the byte offset just past its last
// committed frame.
struct WalMark {
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t pageSize = 0;
  std::uint64_t committedEnd = 0;

  bool operator==(const WalMark&) const = default;
};

// What the log shows since an earlier mark.
struct WalChanges {
  // The mark now; nullopt when there is no log, it is not one, or it is too
  // large to go through.
  std::optional<WalMark> mark;
  // The rowids of every row on the table pages (b-tree leaves) committed, or
  // being written, after the earlier mark: a row written since is among
  // them. nullopt when the log cannot tell: no earlier mark, a log restarted
  // or rewound since (another generation, shorter than the mark), or a page
  // written since that is not a b-tree page (an overflow page of a long row
  // changes without its leaf).
  std::optional<std::vector<std::int64_t>> rowids;
};

// Reads the log at `path` from `since` on (the whole log without it). Reads
// at most 16 MiB of frames. Never throws; a log it cannot read gives
// neither a mark nor rowids.
WalChanges readWalChanges(const std::string& path, const std::optional<WalMark>& since);

// The rowids of the cells of one table b-tree leaf page (`page` is the whole
// page; `headerOffset` is 100 on page 1, else 0); empty for any other page.
// Bounds are checked: a malformed page gives what it holds up to the fault.
std::vector<std::int64_t> tableLeafRowids(std::string_view page, std::size_t headerOffset);

}  // namespace kestrov
