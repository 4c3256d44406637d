#include "SqliteFailures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "DBException.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "ServerException.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker::PolicyDB;

namespace {

int Count(const kxtest::LogCapture& log, kstr::diag::KxLevel level, const std::string& text) {
  int n = 0;
  for (const auto& record : log.Records()) n += record.level == level && record.text.find(text) != std::string::npos;
  return n;
}

// A write the store's files refuse, or a store another connection holds,
// raises NoDatabase whose reason names the cause and where; every other
// failure stays a DBException with SQLite's text.
TEST(SqliteFailuresTest, ARefusedWriteNamesItsCauseAndTheStoresFolder) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/policy.db";
  const std::string full = "no space left in the policy store's folder " + dir.path() + "/";
  const std::string unwritable = "the policy store " + path + " cannot be written (";
  struct Case {
    int code;
    int system;
    const char* text;
    std::string reason;  // empty: a DBException
  };
  const Case cases[] = {
      {SQLITE_FULL, 0, "database or disk is full", full},
      {SQLITE_IOERR_WRITE, ENOSPC, "disk I/O error", full},
      {SQLITE_IOERR_WRITE, EDQUOT, "disk I/O error", full},
      {SQLITE_IOERR_WRITE, EROFS, "disk I/O error", unwritable + "disk I/O error: Read-only file system)"},
      {SQLITE_IOERR_FSYNC, EIO, "disk I/O error", unwritable + "disk I/O error: Input/output error)"},
      {SQLITE_READONLY, 0, "attempt to write a readonly database",
       unwritable + "attempt to write a readonly database)"},
      {SQLITE_CANTOPEN, EACCES, "unable to open database file",
       unwritable + "unable to open database file: Permission denied)"},
      {SQLITE_IOERR_SHORT_READ, 0, "disk I/O error", "the policy store " + path + " cannot be read (disk I/O error)"},
      // Held past the wait by another connection: passing, as a full disk.
      {SQLITE_BUSY, 0, "database is locked", "the policy store " + path + " is busy (database is locked)"},
      {SQLITE_BUSY_SNAPSHOT, 0, "database is locked", "the policy store " + path + " is busy (database is locked)"},
      {SQLITE_LOCKED, 0, "database table is locked", "the policy store " + path + " is busy (database table is locked)"},
      {SQLITE_CONSTRAINT_PRIMARYKEY, 0, "UNIQUE constraint failed: t.id", ""},
  };
  const SqliteFailures failures(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + std::to_string(c.code));
    try {
      failures.Raise({c.code, c.system, c.text, ""}, "step", "INSERT INTO t(id) VALUES(1)");
    } catch (const ServerException& e) {
      EXPECT_EQ(e.GetType(), ServerException::NoDatabase);
      EXPECT_EQ(e.GetReason(), c.reason);
      EXPECT_NE(e.GetMessage().find(std::string("sqlite step failed: ") + c.text + " in: INSERT"), std::string::npos);
    } catch (const DBException& e) {
      EXPECT_EQ(c.reason, "");
      EXPECT_EQ(e.GetMessage(),
                std::string("DBException: sqlite step failed: ") + c.text + " in: INSERT INTO t(id) VALUES(1)");
    }
  }
}

// However many calls meet the refusals, the log tells the episode once,
// then once a minute while it lasts, and its end once; every connection to
// the file shares the telling (one that failed to open is made again).
TEST(SqliteFailuresTest, RefusalsAreToldOnceAnEpisodeForTheFile) {
  kxtest::TempCwd dir;
  const std::string path = dir.path() + "/policy.db";
  kxtest::FakeClock clock(1700000000);
  kxtest::LogCapture log("PolicyBroker.SqliteStore");
  const std::string reason = "no space left in the policy store's folder " + dir.path() + "/";
  const auto refuse = [&] {
    EXPECT_THROW(SqliteFailures(path).Raise({SQLITE_FULL, ENOSPC, "database or disk is full", ""}, "step", "INSERT"),
                 ServerException);
  };
  for (int i = 0; i < 10; ++i) refuse();
  EXPECT_EQ(Count(log, kstr::diag::LV_ERROR, reason), 1);
  clock.Advance(KxTimePeriod(0, 0, 1, 1));
  refuse();
  refuse();
  EXPECT_EQ(Count(log, kstr::diag::LV_ERROR, reason), 2);
  SqliteFailures(path).Committed();
  SqliteFailures(path).Committed();
  EXPECT_EQ(Count(log, kstr::diag::LV_INFO, "The policy store " + path + " takes writes again"), 1);
  // Another store's refusals are its own.
  const std::string other = dir.path() + "/other.db";
  EXPECT_THROW(SqliteFailures(other).Raise({SQLITE_READONLY, 0, "attempt to write a readonly database", ""}, "exec", ""),
               ServerException);
  EXPECT_EQ(Count(log, kstr::diag::LV_ERROR, "the policy store " + other + " cannot be written"), 1);
}

}  // namespace
