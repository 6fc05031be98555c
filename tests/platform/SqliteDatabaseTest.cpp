#include "platform/SqliteDatabase.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;

// How many rows of `table` a read-only connection counts; -1 when it cannot.
int countRows(const std::string& path, const std::string& table) {
  auto db = SqliteDatabase::openReadOnly(path);
  if (!db) return -1;
  auto statement = db->prepare("SELECT count(*) FROM " + table);
  if (!statement || statement->step() != SqliteStatement::Step::Row) return -1;
  return static_cast<int>(statement->columnInt64(0));
}

// countRows as a user who may not write `directory`: as the superuser (for
// whom permissions do not bind) in a child that becomes nobody, else here
// with the directory made read-only. -2 when the child did not end in 10 s.
int countRowsWithoutWriteAccess(const fs::path& directory, const std::string& path,
                                const std::string& table) {
  if (::geteuid() != 0) {
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    int rows = countRows(path, table);
    fs::permissions(directory, fs::perms::owner_all);
    return rows;
  }
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(200);
    }
    int rows = countRows(path, table);
    ::_exit(rows < 0 ? 201 : rows);
  }
  int status = 0;
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 1000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 200) return -2;
  return WEXITSTATUS(status) == 201 ? -1 : WEXITSTATUS(status);
}

TEST(SqliteDatabaseTest, AWalDatabaseInADirectoryThatCannotBeWrittenIsStillRead) {
  test::TempDir dir;
  // Everyone may enter; only the owner may write.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string path = (data / "opencode.db").string();
  {
    auto writer = SqliteDatabase::openReadWrite(path);
    ASSERT_TRUE(writer && writer->execute("PRAGMA journal_mode=WAL; CREATE TABLE message (x); "
                                          "INSERT INTO message VALUES (1), (2)"));
  }
  ::chmod(path.c_str(), 0644);
  // Closed cleanly: no log, no index; the main file holds every row.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  EXPECT_EQ(countRowsWithoutWriteAccess(data, path, "message"), 2);

  // A writer at work: its log holds rows the main file does not, and its
  // index lets a reader see them.
  auto writer = SqliteDatabase::openReadWrite(path);
  ASSERT_TRUE(writer && writer->execute("PRAGMA wal_autocheckpoint=0; "
                                        "INSERT INTO message VALUES (3)"));
  ASSERT_TRUE(fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0);
  ::chmod((path + "-wal").c_str(), 0644);
  ::chmod((path + "-shm").c_str(), 0644);
  EXPECT_EQ(countRowsWithoutWriteAccess(data, path, "message"), 3);
}

// The process's open descriptors, as the system lists them.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/dev/fd")) ++count;
  return count;
}

TEST(SqliteDatabaseTest, AStatementThatOutlivesItsConnectionStillLetsItClose) {
  test::TempDir dir;
  std::string path = (dir.path() / "opencode.db").string();
  {
    auto db = SqliteDatabase::openReadWrite(path);
    ASSERT_TRUE(db && db->execute("CREATE TABLE message (x); INSERT INTO message VALUES (1)"));
  }
  const std::size_t before = openDescriptors();
  {
    std::optional<SqliteStatement> statement;
    {
      auto db = SqliteDatabase::openReadOnly(path);
      ASSERT_TRUE(db);
      statement = db->prepare("SELECT x FROM message");
      ASSERT_TRUE(statement);
      EXPECT_GT(openDescriptors(), before);
    }
    EXPECT_EQ(statement->step(), SqliteStatement::Step::Row) << "the statement still works";
  }
  EXPECT_EQ(openDescriptors(), before) << "the database file was left open";
}

}  // namespace
}  // namespace kestrov
