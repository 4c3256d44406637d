#include "SqliteConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "ServerException.h"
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

// A table of `rows` rows over several pages, its columns NOT NULL (the
// quick check reads each row for them).
void FillTable(SqliteConnection& db, int rows) {
  db.Execute("CREATE TABLE t(v INTEGER NOT NULL, b BLOB NOT NULL)");
  SqlTransaction tx(db);
  for (int i = 0; i < rows; ++i) {
    db.Query("INSERT INTO t(v, b) VALUES(?, ?)").Bind(1, i).BindBlob(2, std::vector<unsigned char>(200, 7)).Run();
  }
  tx.Commit();
}

// A damaged file is found by the quick check, and every read of its damage
// is a DatabaseCorruption naming the store's file, as the broker's start and
// its calls need it; the parts not damaged still serve.
TEST(SqliteConnectionTest, DamageIsFoundByTheCheckAndNamedAsTheStoresByEveryRead) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  {
    SqliteConnection db(path);
    FillTable(db, 100);
    db.Execute("CREATE TABLE other(v INTEGER)");
    db.Execute("INSERT INTO other(v) VALUES(42)");
    EXPECT_EQ(SqliteConnection::Integrity::kIntact, db.QuickCheck(std::chrono::seconds(10)).result);
  }
  SqliteConnection kept(path);  // open across the damage, as a running broker's
  { SqlQuery warm = kept.Query("SELECT COUNT(*) FROM t"); warm.Step(); }
  ASSERT_LT(1u, DamageTable(path, "t").size());

  const SqliteConnection::Integrity found = SqliteConnection(path).QuickCheck(std::chrono::seconds(10));
  EXPECT_EQ(SqliteConnection::Integrity::kDamaged, found.result);
  EXPECT_NE(std::string::npos, found.detail.find("Page ")) << found.detail;
  EXPECT_EQ(std::string::npos, found.detail.find('\n')) << found.detail;
  const auto readsDamageAsTheStores = [&](SqliteConnection& c) {
    try {
      SqlQuery q = c.Query("SELECT SUM(v) FROM t");
      q.Step();
      ADD_FAILURE() << "the damaged table was read";
    } catch (const ServerException& e) {
      EXPECT_EQ(ServerException::DatabaseCorruption, e.GetType());
      EXPECT_NE(std::string::npos, e.GetMessage().find("the policy store " + path + " is damaged (")) << e.GetMessage();
      ASSERT_NE(nullptr, e.GetCause());
      EXPECT_NE(std::string::npos, e.GetCause()->GetMessage().find("SELECT SUM(v) FROM t")) << e.GetCause()->GetMessage();
    }
    SqlQuery other = c.Query("SELECT v FROM other");
    ASSERT_TRUE(other.Step());
    EXPECT_EQ(42, other.Int(0));
  };
  readsDamageAsTheStores(kept);
  SqliteConnection fresh(path);
  readsDamageAsTheStores(fresh);
}

// A file that is no store is named so at its opening.
TEST(SqliteConnectionTest, AFileThatIsNoStoreIsRefusedAsDamagedAtItsOpening) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  std::ofstream(path) << std::string(8192, 'x');
  try {
    SqliteConnection db(path);
    ADD_FAILURE() << "opened";
  } catch (const ServerException& e) {
    EXPECT_EQ(ServerException::DatabaseCorruption, e.GetType());
    EXPECT_NE(std::string::npos, e.GetMessage().find(path + " is damaged or no SQLite database")) << e.GetMessage();
  }
}

// A check past its bound ends with what it read intact, and leaves the
// connection as it was: no interrupt or handler reaches a later statement.
// With a bound of 0 the cut does not wait on the interrupting thread (whose
// first interrupt SQLite drops when it comes before the check's step): the
// progress handler, called inside the step once 1,000 of its instructions
// have run, finds the bound past at its first call, and the check of 3,000
// rows' columns runs some 18,000.
TEST(SqliteConnectionTest, ACheckPastItsBoundIsCutShortAndTheConnectionServesOn) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  SqliteConnection db(path);
  FillTable(db, 3000);
  EXPECT_EQ(SqliteConnection::Integrity::kCutShort, db.QuickCheck(std::chrono::milliseconds(0)).result);
  {
    SqlQuery q = db.Query("SELECT COUNT(*) FROM t WHERE b IS NOT NULL");
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(3000, q.Int(0));
  }
  EXPECT_EQ(SqliteConnection::Integrity::kIntact, db.QuickCheck(std::chrono::seconds(10)).result);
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

namespace {

// A store another connection holds: the first call waits kBusyWait and is
// refused as busy; the calls after it (a transaction's start, a lone
// write) are refused at once while the store stays held, not after a wait
// each; once it is let go a write goes through at once, and a later hold is
// waited for again.
TEST(SqliteConnectionTest, AStoreHeldPastTheWaitRefusesTheCallsQueuedBehindAtOnce) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/store.db";
  SqliteConnection db(path);
  db.Execute("CREATE TABLE t(v INTEGER)");
  SqliteConnection holder(path);
  const auto refusedAfter = [&](const std::function<void()>& call) {
    const auto began = std::chrono::steady_clock::now();
    try {
      call();
      ADD_FAILURE() << "served while held";
    } catch (const ServerException& e) {
      EXPECT_EQ(e.GetType(), ServerException::NoDatabase);
      EXPECT_NE(e.GetReason().find("is busy (database is locked)"), std::string::npos) << e.GetReason();
    }
    return std::chrono::steady_clock::now() - began;
  };
  const auto waited = SqliteConnection::kBusyWait - std::chrono::milliseconds(100);
  const auto atOnce = SqliteConnection::kBusyWait / 2;

  holder.Begin();
  EXPECT_GE(refusedAfter([&] { db.Begin(); }), waited);
  EXPECT_LT(refusedAfter([&] { db.Begin(); }), atOnce);
  EXPECT_LT(refusedAfter([&] { db.Execute("INSERT INTO t(v) VALUES(1)"); }), atOnce);
  holder.Rollback();

  const auto began = std::chrono::steady_clock::now();
  db.Execute("INSERT INTO t(v) VALUES(2)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, atOnce);
  holder.Begin();
  EXPECT_GE(refusedAfter([&] { db.Execute("INSERT INTO t(v) VALUES(3)"); }), waited);
  holder.Rollback();
}

}  // namespace
