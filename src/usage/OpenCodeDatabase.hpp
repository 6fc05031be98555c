#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "common/Time.hpp"
#include "platform/FileSnapshot.hpp"
#include "usage/SqliteWriteAheadLog.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov {

class SqliteDatabase;

// How far one read of an OpenCode database went.
enum class OpenCodeRead {
  Complete,  // every table it holds was read to the end
  NoTable,   // it could not be opened, or holds neither message table
  CutShort,  // rows stopped before the end (locked past 500 ms, corrupt)
};

// One OpenCode database file as it was last read: the messages it counts,
// table by table and keyed by message id, and what the next read needs to
// ask only for the rows written since.
//
// OpenCode rewrites a message's row, with a new time_updated, each time the
// message's cost grows; a new row or a rewritten one replaces the record of
// its id. A deleted row leaves no trace in the rows read since, so its record
// goes only with a whole read: one at least every ten minutes.
class OpenCodeDatabase {
 public:
  // How the last update got its figures.
  enum class Mode {
    Reused,         // neither the file nor its -wal changed: nothing read
    LoggedChanges,  // only the rows on pages the -wal shows written since
    Changes,        // only the rows updated since the last read, found by a pass
                    // over every row's time_updated
    Whole,          // every row of the look-back
  };

  // Reads the file at `path` whole: the assistant messages of the hosted
  // providers created at or after `cutoffMs` whose cost is a finite
  // non-negative number, a message held by both tables once (the newer
  // table's row). On anything but Complete the records are empty.
  OpenCodeRead readWhole(const std::string& path, std::int64_t cutoffMs, TimePoint now);

  // Brings the records up to date for `cutoffMs` at `now`. Reads the rows
  // updated since the last read when it can: those on the table pages that
  // the -wal shows written since, or, when the -wal cannot tell (restarted,
  // absent, an overflow page written), those stamped since (less an overlap),
  // which takes a pass over every row's time_updated. Reads whole
  // when there was no complete read before, the file was replaced or shrank,
  // a table appeared or went, the clock moved back, or the last whole read is
  // ten minutes old. Reads nothing when neither the file nor its -wal
  // changed. On anything but Complete the records are empty, and the next
  // update reads whole.
  OpenCodeRead update(const std::string& path, std::int64_t cutoffMs, TimePoint now);

  // Books every record into `aggregator`, in a fixed order (table, then id)
  // so that equal records always give equal sums to the last bit.
  void addTo(UsageAggregator& aggregator) const;

  // How the last update or whole read got its figures.
  Mode lastMode() const { return lastMode_; }

  // One counted message.
  struct Message {
    std::int64_t createdMs = 0;
    double cost = 0.0;
    std::int64_t tokens = 0;  // clamped to [0, 10^12]
  };

  // The counted messages of one table, and the newest time_updated of any of
  // its rows (counted or not) seen so far.
  struct Table {
    bool present = false;
    std::map<std::string, Message, std::less<>> messages;
    std::int64_t newestUpdatedMs = std::numeric_limits<std::int64_t>::min();
  };

 private:
  // The outcome of reading the changed rows: NeedsWhole when the tables are
  // not the ones the records were built from.
  enum class ChangesRead { Complete, NoTable, CutShort, NeedsWhole };

  // Reads the rows updated since the last read: those on the pages the
  // -wal shows written since, when it can tell, else every row stamped
  // since. Sets lastMode_.
  ChangesRead readChanges(const std::string& path, std::int64_t cutoffMs);
  void clear();
  // Drops the records created before `cutoffMs`, as the look-back moves on.
  void dropOlderThan(std::int64_t cutoffMs);

  bool complete_ = false;  // the records stand on a complete read
  FileSnapshot file_;
  std::optional<FileSnapshot> wal_;
  std::optional<WalMark> walMark_;  // where the -wal stood before the last read
  std::int64_t cutoffMs_ = 0;
  TimePoint wholeReadAt_{};
  Mode lastMode_ = Mode::Whole;
  Table newer_;  // session_message (OpenCode 2)
  Table older_;  // message (1.x; frozen once a database is upgraded)
};

}  // namespace kestrov
