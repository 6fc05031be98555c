#include "usage/OpenCodeDatabase.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "platform/SqliteDatabase.hpp"

namespace kestrov {
namespace {

// Providers whose messages are counted, in query order.
constexpr std::array<std::string_view, 2> kHostedProviderIds = {"opencode", "opencode-go"};

// One message never holds more tokens than this; larger counts are corrupt.
constexpr std::int64_t kMaxTokensPerMessage = 1'000'000'000'000;

// How far before the newest time_updated already seen the next read starts.
// OpenCode stamps a row with its own clock before the row's transaction
// commits, and waits up to 5 s (its busy timeout) for the lock: a row can
// land after a read with a stamp older than rows that read saw. A minute
// covers that and small steps of the clock, and re-reads only the rows of
// that minute.
constexpr std::int64_t kOverlapMs = 60'000;

// Rows deleted since the last read are seen only by reading whole, so the
// figures never stand on changes alone for longer than this.
constexpr Seconds kWholeReadInterval{600};

// The two tables OpenCode keeps assistant messages in: `message` (1.x,
// frozen when a database is upgraded) and `session_message` (2.x).
enum class Generation { Message, SessionMessage };

std::string_view tableName(Generation generation) {
  return generation == Generation::SessionMessage ? "session_message" : "message";
}

// The providers as an SQL list: 'opencode','opencode-go'.
std::string providerList() {
  std::string list;
  for (std::size_t i = 0; i < kHostedProviderIds.size(); ++i) {
    if (i > 0) list += ',';
    list += '\'';
    list += kHostedProviderIds[i];
    list += '\'';
  }
  return list;
}

constexpr std::string_view kCost = "COALESCE(json_extract(data,'$.cost'), 0)";

// The tokens of a message: its total where OpenCode recorded one, else the
// sum of the kinds (OpenCode 2 and older 1.x rows have no total).
constexpr std::string_view kTokens =
    "COALESCE(json_extract(data,'$.tokens.total'),"
    " COALESCE(json_extract(data,'$.tokens.input'),0)"
    " + COALESCE(json_extract(data,'$.tokens.output'),0)"
    " + COALESCE(json_extract(data,'$.tokens.reasoning'),0)"
    " + COALESCE(json_extract(data,'$.tokens.cache.read'),0)"
    " + COALESCE(json_extract(data,'$.tokens.cache.write'),0))";

// The test that a row of valid JSON is an assistant message of a hosted
// provider. `excludeNewer` leaves out ids that session_message also holds: a
// database upgraded to OpenCode 2 may hold a message in both tables, and the
// newer table's row counts.
std::string countedTest(Generation generation, bool excludeNewer) {
  std::string sql = generation == Generation::SessionMessage
                        // OpenCode 2: the role is the row's type, the
                        // provider sits under model.
                        ? "type = 'assistant'\n  AND json_extract(data,'$.model.providerID') IN ("
                        : "json_extract(data,'$.role') = 'assistant'\n"
                          "  AND json_extract(data,'$.providerID') IN (";
  sql += providerList();
  sql += ')';
  if (excludeNewer) sql += "\n  AND id NOT IN (SELECT id FROM session_message)";
  return sql;
}

// Every counted message of one table created at or after ?1: id,
// time_updated, time_created, cost (0 when absent), tokens.
std::string wholeQuery(Generation generation, bool excludeNewer) {
  std::string sql = "SELECT id, time_updated, time_created, ";
  sql += kCost;
  sql += ", ";
  sql += kTokens;
  sql += "\nFROM ";
  sql += tableName(generation);
  sql += "\nWHERE time_created >= ?1\n  AND json_valid(data)\n  AND ";
  sql += countedTest(generation, excludeNewer);
  return sql;
}

// Which rows a read of changes asks for: those stamped after ?2, or those
// whose rowid is in the JSON array ?2.
enum class Changed { StampedAfter, RowidIn };

// Every changed row of one table, counted or not (a row rewritten so that it
// no longer counts must take its old record with it): id, time_updated,
// time_created, whether it counts (created at or after ?1, valid JSON, the
// test above), and for a counted row its cost and tokens. The JSON is
// examined only once json_valid has passed, as json_extract fails the
// statement on malformed text.
std::string changesQuery(Generation generation, bool excludeNewer, Changed changed) {
  std::string sql =
      "SELECT id, time_updated, time_created, counted,"
      " CASE WHEN counted THEN ";
  sql += kCost;
  sql += " END, CASE WHEN counted THEN ";
  sql += kTokens;
  sql +=
      " END\nFROM (SELECT id, time_updated, time_created, data,"
      " CASE WHEN time_created >= ?1 AND json_valid(data) THEN (";
  sql += countedTest(generation, excludeNewer);
  sql += ") ELSE 0 END AS counted\n  FROM ";
  sql += tableName(generation);
  sql += changed == Changed::StampedAfter ? "\n  WHERE time_updated > ?2)"
                                          : "\n  WHERE rowid IN (SELECT value FROM json_each(?2)))";
  return sql;
}

// The newest time_updated of any row of one table.
std::string newestQuery(Generation generation) {
  std::string sql = "SELECT max(time_updated) FROM ";
  sql += tableName(generation);
  return sql;
}

// The record of a row that counts, or nullopt: a negative, NaN or infinite
// cost ("cost":1e999 is valid JSON) or a missing creation time marks the
// whole row as unusable.
std::optional<OpenCodeDatabase::Message> countedMessage(std::int64_t createdMs, double cost,
                                                        double tokens) {
  if (!std::isfinite(cost) || cost < 0.0 || createdMs <= 0) return std::nullopt;
  // Read as a real so that a sum beyond the int64 range stays large.
  std::int64_t clamped = !(tokens > 0) ? 0
                         : tokens >= static_cast<double>(kMaxTokensPerMessage)
                             ? kMaxTokensPerMessage
                             : static_cast<std::int64_t>(tokens);
  return OpenCodeDatabase::Message{createdMs, cost, clamped};
}

void store(OpenCodeDatabase::Table& table, std::string_view id,
           const OpenCodeDatabase::Message& message) {
  if (auto it = table.messages.find(id); it != table.messages.end()) {
    it->second = message;
  } else {
    table.messages.emplace(std::string(id), message);
  }
}

void forget(OpenCodeDatabase::Table& table, std::string_view id) {
  if (auto it = table.messages.find(id); it != table.messages.end()) table.messages.erase(it);
}

// Reads one table whole into `table` (which holds no messages yet, and the
// newest stamp seen in the same file before, if any). NoTable when the
// statement does not compile (a missing table, a file that is not a
// database, a schema locked by a writer).
OpenCodeRead readTableWhole(SqliteDatabase& db, Generation generation, bool excludeNewer,
                            std::int64_t cutoffMs, OpenCodeDatabase::Table& table) {
  std::optional<SqliteStatement> rows = db.prepare(wholeQuery(generation, excludeNewer));
  if (!rows) return OpenCodeRead::NoTable;
  table.present = true;
  rows->bindInt64(1, cutoffMs);
  SqliteStatement::Step step;
  bool anyRow = false;
  while ((step = rows->step()) == SqliteStatement::Step::Row) {
    anyRow = true;
    // The next read of changes starts at the newest stamp seen. Any stamp
    // the file holds will do: a row written after this read is stamped
    // later than all of them (less the overlap), so an older start only
    // re-reads some rows once. The rows read here give one for free.
    table.newestUpdatedMs = std::max(table.newestUpdatedMs, rows->columnInt64(1));
    auto message =
        countedMessage(rows->columnInt64(2), rows->columnDouble(3), rows->columnDouble(4));
    if (message) store(table, rows->columnText(0), *message);
  }
  if (step != SqliteStatement::Step::Done) return OpenCodeRead::CutShort;
  if (anyRow) return OpenCodeRead::Complete;
  // Nothing counted in the look-back: the newest stamp of any row, lest the
  // next read of changes take the whole table. (A pass over every row; the
  // query above has made one already.)
  std::optional<SqliteStatement> newest = db.prepare(newestQuery(generation));
  if (!newest || newest->step() != SqliteStatement::Step::Row) return OpenCodeRead::CutShort;
  if (!newest->columnIsNull(0)) {
    table.newestUpdatedMs = std::max(table.newestUpdatedMs, newest->columnInt64(0));
  }
  return OpenCodeRead::Complete;
}

constexpr std::int64_t kNoStamp = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return kNoStamp;
  return difference;
}

}  // namespace

OpenCodeRead OpenCodeDatabase::readWhole(const std::string& path, std::int64_t cutoffMs,
                                         TimePoint now) {
  // Looked at before the read: a write after this look shows as a change
  // next time, at worst read twice, never missed.
  std::optional<FileSnapshot> file = snapshotFile(path);
  std::optional<FileSnapshot> wal = snapshotFile(path + "-wal");
  // The stamps seen in this same file before still bound what was written
  // before this read.
  bool sameFile = complete_ && file && file->device == file_.device && file->inode == file_.inode;
  std::int64_t newerSeen = sameFile ? newer_.newestUpdatedMs : kNoStamp;
  std::int64_t olderSeen = sameFile ? older_.newestUpdatedMs : kNoStamp;
  clear();
  lastMode_ = Mode::Whole;
  newer_.newestUpdatedMs = newerSeen;
  older_.newestUpdatedMs = olderSeen;
  std::optional<WalMark> walMark = readWalChanges(path + "-wal", std::nullopt).mark;
  std::optional<SqliteDatabase> db = SqliteDatabase::openReadOnly(path);
  if (!file || !db) return OpenCodeRead::NoTable;
  // One read transaction: both tables, and their newest stamps, as of one
  // moment. (Should it not start, each statement reads on its own.)
  db->execute("BEGIN");
  OpenCodeRead newer = readTableWhole(*db, Generation::SessionMessage, false, cutoffMs, newer_);
  OpenCodeRead older =
      newer == OpenCodeRead::CutShort
          ? OpenCodeRead::CutShort
          : readTableWhole(*db, Generation::Message, newer_.present, cutoffMs, older_);
  db->execute("COMMIT");
  if (newer == OpenCodeRead::CutShort || older == OpenCodeRead::CutShort) {
    clear();
    return OpenCodeRead::CutShort;
  }
  if (!newer_.present && !older_.present) return OpenCodeRead::NoTable;
  complete_ = true;
  file_ = *file;
  wal_ = wal;
  walMark_ = walMark;
  cutoffMs_ = cutoffMs;
  wholeReadAt_ = now;
  return OpenCodeRead::Complete;
}

OpenCodeRead OpenCodeDatabase::update(const std::string& path, std::int64_t cutoffMs,
                                      TimePoint now) {
  // A moved-back clock widens the look-back beyond what the records hold.
  if (!complete_ || now < wholeReadAt_ || now - wholeReadAt_ >= kWholeReadInterval ||
      cutoffMs < cutoffMs_) {
    return readWhole(path, cutoffMs, now);
  }
  std::optional<FileSnapshot> file = snapshotFile(path);
  // Replaced (another inode) or shrunk (vacuumed): the stamps seen so far say
  // nothing about the rows it holds now.
  if (!file || file->device != file_.device || file->inode != file_.inode ||
      file->size < file_.size) {
    return readWhole(path, cutoffMs, now);
  }
  std::optional<FileSnapshot> wal = snapshotFile(path + "-wal");
  if (*file == file_ && wal == wal_) {
    lastMode_ = Mode::Reused;
  } else {
    switch (readChanges(path, cutoffMs)) {
      case ChangesRead::Complete:
        break;
      case ChangesRead::NeedsWhole:
        return readWhole(path, cutoffMs, now);
      case ChangesRead::NoTable:
        clear();
        return OpenCodeRead::NoTable;
      case ChangesRead::CutShort:
        clear();
        return OpenCodeRead::CutShort;
    }
    file_ = *file;
    wal_ = wal;
  }
  dropOlderThan(cutoffMs);
  cutoffMs_ = cutoffMs;
  return OpenCodeRead::Complete;
}

OpenCodeDatabase::ChangesRead OpenCodeDatabase::readChanges(const std::string& path,
                                                            std::int64_t cutoffMs) {
  // Looked at before the rows are read, like the file itself: a page
  // written after this look is read next time.
  WalChanges log = readWalChanges(path + "-wal", walMark_);
  Changed changed = log.rowids ? Changed::RowidIn : Changed::StampedAfter;
  std::string rowids = "[";
  if (log.rowids) {
    std::sort(log.rowids->begin(), log.rowids->end());
    log.rowids->erase(std::unique(log.rowids->begin(), log.rowids->end()), log.rowids->end());
    for (std::int64_t rowid : *log.rowids) {
      if (rowids.size() > 1) rowids += ',';
      rowids += std::to_string(rowid);
    }
  }
  rowids += ']';
  std::optional<SqliteDatabase> db = SqliteDatabase::openReadOnly(path);
  if (!db) return ChangesRead::NoTable;
  db->execute("BEGIN");
  // The newer table first: a row there, counted or not, takes the place of
  // the older table's row of the same id.
  for (Generation generation : {Generation::SessionMessage, Generation::Message}) {
    bool newerTable = generation == Generation::SessionMessage;
    Table& table = newerTable ? newer_ : older_;
    std::optional<SqliteStatement> rows =
        db->prepare(changesQuery(generation, !newerTable && newer_.present, changed));
    // A table that appeared or went (an upgrade, a schema locked by a
    // writer): the records no longer match the file's tables.
    if (rows.has_value() != table.present) return ChangesRead::NeedsWhole;
    if (!rows) continue;
    rows->bindInt64(1, cutoffMs);
    if (changed == Changed::RowidIn) {
      rows->bindText(2, rowids);
    } else {
      rows->bindInt64(2, saturatingSubtract(table.newestUpdatedMs, kOverlapMs));
    }
    SqliteStatement::Step step;
    while ((step = rows->step()) == SqliteStatement::Step::Row) {
      std::string_view id = rows->columnText(0);
      table.newestUpdatedMs = std::max(table.newestUpdatedMs, rows->columnInt64(1));
      std::optional<Message> message;
      if (rows->columnInt64(3) != 0) {
        message =
            countedMessage(rows->columnInt64(2), rows->columnDouble(4), rows->columnDouble(5));
      }
      if (message) {
        store(table, id, *message);
      } else {
        forget(table, id);
      }
      if (newerTable) forget(older_, id);
    }
    if (step != SqliteStatement::Step::Done) return ChangesRead::CutShort;
  }
  db->execute("COMMIT");
  walMark_ = log.mark;
  lastMode_ = changed == Changed::RowidIn ? Mode::LoggedChanges : Mode::Changes;
  return ChangesRead::Complete;
}

void OpenCodeDatabase::addTo(UsageAggregator& aggregator) const {
  for (const Table* table : {&newer_, &older_}) {
    for (const auto& [id, message] : table->messages) {
      aggregator.add(fromUnixSeconds(static_cast<double>(message.createdMs) / 1000.0), message.cost,
                     message.tokens);
    }
  }
}

void OpenCodeDatabase::clear() {
  complete_ = false;
  walMark_.reset();
  newer_ = Table{};
  older_ = Table{};
}

void OpenCodeDatabase::dropOlderThan(std::int64_t cutoffMs) {
  if (cutoffMs == cutoffMs_) return;
  for (Table* table : {&newer_, &older_}) {
    std::erase_if(table->messages,
                  [cutoffMs](const auto& entry) { return entry.second.createdMs < cutoffMs; });
  }
}

}  // namespace kestrov
