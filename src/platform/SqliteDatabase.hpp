#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrov {

// One compiled SQL statement. Move-only; finalized on destruction.
class SqliteStatement {
 public:
  enum class Step { Row, Done, Busy, Error };

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binders for the 1-based parameter `index`; false when SQLite refuses.
  bool bindInt64(int index, std::int64_t value);
  bool bindText(int index, std::string_view value);

  // Advances to the next row: Row while there is one, Done at the end, Busy
  // when a lock is held elsewhere, Error otherwise.
  Step step();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  // Columns of the current row (0-based), converted as SQLite converts.
  std::int64_t columnInt64(int index) const;
  double columnDouble(int index) const;
  // The column as UTF-8 text, valid until the next step or reset; empty for
  // NULL.
  std::string_view columnText(int index) const;
  // True when the column of the current row is NULL.
  bool columnIsNull(int index) const;

 private:
  friend class SqliteDatabase;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_ = nullptr;
};

// One SQLite connection. Move-only; closed on destruction.
class SqliteDatabase {
 public:
  // Opens an existing regular database file read-only (no create, default
  // VFS); its statements wait up to 500 ms for another process's lock before
  // they report Busy. nullopt when it cannot be opened or is not a regular
  // file (a FIFO, a directory).
  static std::optional<SqliteDatabase> openReadOnly(const std::string& path);
  // Opens or creates a database file for reading and writing; nullopt on
  // failure. For tools and tests that build databases.
  static std::optional<SqliteDatabase> openReadWrite(const std::string& path);

  SqliteDatabase(SqliteDatabase&& other) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Compiles one statement; nullopt when it does not compile (for example a
  // missing table) or the database cannot be read.
  std::optional<SqliteStatement> prepare(std::string_view sql);
  // Runs one or more statements that return no rows; false on any failure.
  bool execute(const std::string& sql);

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace kestrov
