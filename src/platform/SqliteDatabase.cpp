#include "platform/SqliteDatabase.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/FileReader.hpp"

namespace kestrov {
namespace {

// How long a read waits for another process's lock on the database.
constexpr int kReadBusyTimeoutMs = 500;

// The open connection, or nullptr.
sqlite3* openHandle(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite hands out a handle even when the open fails; it must be closed.
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// Whether a write-ahead log with content lies beside the database: frames a
// writer committed that the main file does not hold yet.
bool hasWriteAheadLog(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path + "-wal", ec);
  return !ec && size > 0;
}

// The path as an SQLite URI path: '%', '?' and '#' escaped.
std::string uriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') {
      out += "%25";
    } else if (c == '?') {
      out += "%3f";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

bool SqliteStatement::bindInt64(int index, std::int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bindText(int index, std::string_view value) {
  return sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

SqliteStatement::Step SqliteStatement::step() {
  switch (sqlite3_step(statement_) & 0xff) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Step::Busy;
    default:
      return Step::Error;
  }
}

void SqliteStatement::reset() { sqlite3_reset(statement_); }

std::int64_t SqliteStatement::columnInt64(int index) const {
  return sqlite3_column_int64(statement_, index);
}

double SqliteStatement::columnDouble(int index) const {
  return sqlite3_column_double(statement_, index);
}

std::string_view SqliteStatement::columnText(int index) const {
  // The text pointer first, then its length: the order SQLite documents.
  const unsigned char* text = sqlite3_column_text(statement_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(statement_, index))};
}

bool SqliteStatement::columnIsNull(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

std::optional<SqliteDatabase> SqliteDatabase::openReadOnly(const std::string& path) {
  // SQLite's own open would wait forever on a FIFO put in place of the file.
  // (A file swapped for one between this check and SQLite's open still could;
  // that takes someone racing the plug-in on purpose.)
  if (!openRegularFile(path).descriptor.valid()) return std::nullopt;
  sqlite3* db = openHandle(path, SQLITE_OPEN_READONLY);
  if (db == nullptr) return std::nullopt;
  // A database in WAL mode is read through its shared-memory index (-shm),
  // which a read-only connection cannot create in a directory it may not
  // write: every query then fails, although the data is there. With no
  // write-ahead log beside it, the main file holds every committed row and
  // is read as it is (immutable: no index, no locks). A log with content
  // cannot be read without the index; the reads then fail as before.
  int probe = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (((probe & 0xff) == SQLITE_READONLY || (probe & 0xff) == SQLITE_CANTOPEN) &&
      !hasWriteAheadLog(path)) {
    sqlite3_close_v2(db);
    db = openHandle("file:" + uriPath(path) + "?immutable=1",
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (db == nullptr) return std::nullopt;
  }
  // A writer holds its lock for moments; waiting a little for it beats
  // giving up, and a writer that keeps it longer is given up on.
  sqlite3_busy_timeout(db, kReadBusyTimeoutMs);
  return SqliteDatabase(db);
}

std::optional<SqliteDatabase> SqliteDatabase::openReadWrite(const std::string& path) {
  sqlite3* db = openHandle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (db == nullptr) return std::nullopt;
  return SqliteDatabase(db);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A statement may outlive its connection: sqlite3_close_v2 then leaves the
// connection to be closed when the last statement is finalized, where
// sqlite3_close would refuse and keep it open for good.
SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

std::optional<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  std::string text(sql);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  return SqliteStatement(statement);
}

bool SqliteDatabase::execute(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace kestrov
