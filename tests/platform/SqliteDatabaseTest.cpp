#include "platform/SqliteDatabase.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace kestrov {
namespace {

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
