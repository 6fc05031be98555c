#include "usage/SqliteWriteAheadLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/SqliteDatabase.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

// A database in WAL mode whose writer never checkpoints on its own, as
// between OpenCode's checkpoints.
class WalDatabase {
 public:
  WalDatabase() : db_(SqliteDatabase::openReadWrite((dir_.path() / "x.db").string())) {
    EXPECT_TRUE(
        db_ &&
        db_->execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;"
                     " CREATE TABLE t (id TEXT PRIMARY KEY, stamp INTEGER, data TEXT)"));
  }
  std::string wal() const { return (dir_.path() / "x.db-wal").string(); }
  void run(const std::string& sql) { ASSERT_TRUE(db_->execute(sql)) << sql; }
  // The rowid of the row with `id`.
  std::int64_t rowid(const std::string& id) {
    auto statement = db_->prepare("SELECT rowid FROM t WHERE id = '" + id + "'");
    EXPECT_TRUE(statement && statement->step() == SqliteStatement::Step::Row);
    return statement->columnInt64(0);
  }

 private:
  test::TempDir dir_;
  std::optional<SqliteDatabase> db_;
};

bool holds(const std::vector<std::int64_t>& rowids, std::int64_t rowid) {
  return std::find(rowids.begin(), rowids.end(), rowid) != rowids.end();
}

TEST(SqliteWriteAheadLogTest, RowsWrittenSinceAMarkAreAmongItsRowids) {
  WalDatabase db;
  for (int i = 0; i < 200; ++i) {
    db.run("INSERT INTO t VALUES ('m" + std::to_string(i) + "', 1, '" + std::string(300, 'x') +
           "')");
  }
  WalChanges first = readWalChanges(db.wal(), std::nullopt);
  ASSERT_TRUE(first.mark);
  EXPECT_FALSE(first.rowids) << "without an earlier mark the log cannot tell";

  db.run("UPDATE t SET stamp = 2 WHERE id = 'm3'");
  db.run("INSERT INTO t VALUES ('new', 2, 'y')");
  WalChanges second = readWalChanges(db.wal(), first.mark);
  ASSERT_TRUE(second.rowids);
  EXPECT_TRUE(holds(*second.rowids, db.rowid("m3")));
  EXPECT_TRUE(holds(*second.rowids, db.rowid("new")));
  EXPECT_FALSE(holds(*second.rowids, db.rowid("m150"))) << "a page not written since";
  EXPECT_GT(second.mark->committedEnd, first.mark->committedEnd);

  // Nothing written since: nothing to read.
  WalChanges third = readWalChanges(db.wal(), second.mark);
  ASSERT_TRUE(third.rowids);
  EXPECT_TRUE(third.rowids->empty());
  EXPECT_EQ(third.mark, second.mark);

  // Restarted from its beginning: the pages written before are gone.
  db.run("PRAGMA wal_checkpoint(TRUNCATE)");
  db.run("UPDATE t SET stamp = 3 WHERE id = 'm4'");
  WalChanges restarted = readWalChanges(db.wal(), third.mark);
  EXPECT_TRUE(restarted.mark);
  EXPECT_FALSE(restarted.rowids);
}

// Rewriting the end of a long row in place, same length, changes only its
// overflow page: the log cannot say which row that was.
TEST(SqliteWriteAheadLogTest, AnOverflowPageWrittenSinceMeansTheLogCannotTell) {
  WalDatabase db;
  db.run("INSERT INTO t VALUES ('long', 1, '" + std::string(9000, 'a') + "')");
  WalChanges before = readWalChanges(db.wal(), std::nullopt);
  db.run("UPDATE t SET data = '" + std::string(8999, 'a') + "b' WHERE id = 'long'");
  WalChanges after = readWalChanges(db.wal(), before.mark);
  EXPECT_TRUE(after.mark);
  EXPECT_FALSE(after.rowids);
}

TEST(SqliteWriteAheadLogTest, NoLogOrNotALogGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(readWalChanges((dir.path() / "missing-wal").string(), std::nullopt).mark);
  dir.write("garbage-wal", std::string(4096, 'g'));
  WalChanges garbage = readWalChanges((dir.path() / "garbage-wal").string(), std::nullopt);
  EXPECT_FALSE(garbage.mark);
  EXPECT_FALSE(garbage.rowids);
}

TEST(SqliteWriteAheadLogTest, AMalformedLeafPageGivesWhatItHoldsUpToTheFault) {
  std::string page(512, '\0');
  page[0] = 13;    // table leaf
  page[4] = 3;     // three cells
  page[8] = 0x01;  // cell 0 at 0x100: payload 5, rowid 300 (0x82 0x2c)
  page[9] = 0x00;
  page[0x100] = 5;
  page[0x101] = static_cast<char>(0x82);
  page[0x102] = 0x2c;
  page[10] = 0x7f;  // cell 1 far past the page's end
  page[11] = static_cast<char>(0xff);
  EXPECT_EQ(tableLeafRowids(page, 0), (std::vector<std::int64_t>{300}));
  page[4] = static_cast<char>(0xff);  // more cells than the page can point to
  page[3] = static_cast<char>(0xff);
  EXPECT_EQ(tableLeafRowids(page, 0).front(), 300);
  EXPECT_TRUE(tableLeafRowids(page.substr(0, 5), 0).empty());
  page[0] = 10;  // an index page holds no rows
  EXPECT_TRUE(tableLeafRowids(page, 0).empty());
}

}  // namespace
}  // namespace kestrov
