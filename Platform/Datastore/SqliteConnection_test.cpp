#include "SqliteConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "SqlStatement.h"
#include "SqliteTestSupport.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker::PolicyDB;

namespace {

// However a query ends, its read ends with it: a connection that kept one
// would pin its snapshot, so no checkpoint could fold the log past it and
// the log would grow with every later write.
TEST(SqliteConnectionTest, NoReadOutlivesItsQuery) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  SqliteConnection db(path);
  db.Execute("CREATE TABLE t(v INTEGER)");
  db.Execute("INSERT INTO t(v) VALUES(1), (2), (3)");
  const char kRows[] = "SELECT v FROM t ORDER BY v";
  struct Case {
    const char* name;
    std::function<void()> use;
  };
  const Case cases[] = {
      {"first of several rows read",
       [&] {
         SqlQuery q = db.Query(kRows);
         ASSERT_TRUE(q.Step());
       }},
      {"left by an exception on a row",
       [&] {
         try {
           SqlQuery q = db.Query(kRows);
           q.Step();
           throw std::runtime_error("refused");
         } catch (const std::runtime_error&) {
         }
       }},
      {"row read in a transaction that committed",
       [&] {
         SqlTransaction tx(db);
         SqlQuery q = db.Query(kRows);
         ASSERT_TRUE(q.Step());
         db.Query("INSERT INTO t(v) VALUES(?)").Bind(1, q.Int(0) + 10).Run();
         tx.Commit();
       }},
      {"row read in a transaction rolled back",
       [&] {
         SqlTransaction tx(db);
         db.Query("INSERT INTO t(v) VALUES(4)").Run();
         SqlQuery q = db.Query(kRows);
         ASSERT_TRUE(q.Step());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();
    const OutsideCheckpoint cp = CheckpointFromOutside(path);
    EXPECT_GT(cp.logFrames, 0);
    EXPECT_EQ(cp.logFrames, cp.moved);
    // A connection pinned to an old snapshot could not write after another.
    EXPECT_NO_THROW(db.Execute("INSERT INTO t(v) VALUES(5)"));
  }
}

// A statement lent again starts at its first row with nothing bound.
TEST(SqliteConnectionTest, AStatementLentAgainStartsAfresh) {
  SqliteConnection db(":memory:");
  db.Execute("CREATE TABLE t(v INTEGER)");
  db.Execute("INSERT INTO t(v) VALUES(1), (2)");
  const char kSql[] = "SELECT v FROM t WHERE v >= ? OR ? IS NULL ORDER BY v";
  {
    SqlQuery q = db.Query(kSql);
    q.Bind(1, 2).Bind(2, 0);
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(2, q.Int(0));
  }
  SqlQuery q = db.Query(kSql);
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(1, q.Int(0));
}

}  // namespace

namespace {

off_t LogSize(const std::string& path) {
  struct stat st;
  return ::stat((path + "-wal").c_str(), &st) == 0 ? st.st_size : -1;
}

// A log grown while an outside reader held its frames (an operator's sqlite3
// in a read transaction) is cut back to its usual size once the reader has
// gone and a checkpoint has emptied it, not kept at its largest for the
// connection's life.
TEST(SqliteConnectionTest, TheLogReturnsToItsUsualSizeAfterAnOutsideReaderLeaves) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  SqliteConnection db(path);
  db.Execute("CREATE TABLE t(b BLOB)");
  const std::vector<unsigned char> blob(64 * 1024, 0x5A);
  const auto write = [&](int rows) {
    for (int i = 0; i < rows; ++i) db.Query("INSERT INTO t(b) VALUES(?)").BindBlob(1, blob).Run();
  };
  write(10);
  {
    SqliteConnection reader(path);
    reader.Execute("BEGIN");
    reader.Execute("SELECT COUNT(*) FROM t");  // the read, and its snapshot, last until COMMIT
    write(200);  // about 3,400 pages: SQLite's checkpoints cannot pass the reader
    ASSERT_GT(LogSize(path), 3 * SqliteConnection::kLogSizeLimit);
    reader.Execute("COMMIT");
  }
  write(20);  // a checkpoint folds the log in, the next write starts it again
  EXPECT_LE(LogSize(path), SqliteConnection::kLogSizeLimit);
  db.Query("DELETE FROM t").Run();
}

}  // namespace
