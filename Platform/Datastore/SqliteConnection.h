#ifndef KSTR_POLICYDB_SQLITECONNECTION_H
#define KSTR_POLICYDB_SQLITECONNECTION_H

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "SqlConnection.h"
#include "SqliteFailures.h"

struct sqlite3;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

class SqliteStatement;

// SqlConnection over SQLite: a file path, or ":memory:" for a private
// in-memory database. Throws DBException when the database cannot be opened,
// ServerException DatabaseCorruption when the file is no SQLite database or
// its first page is damaged. A call that the store's files refuse raises
// ServerException NoDatabase naming why, told once an episode; one that
// meets damage raises DatabaseCorruption naming the file (SqliteFailures).
//
// The store log (WAL) is cut back to kLogSizeLimit bytes when a checkpoint
// has emptied it: a log grown while an outside reader held its frames does
// not keep that size for the connection's life.
//
// A lock another connection holds is waited for kBusyWait, then the call
// is refused as busy. Once a wait has run that long, the store counts as
// held until a write of this connection is committed: meanwhile a call that
// meets the lock is refused at once, so calls queued behind each other are
// answered within one wait, not one wait each.
//
// Calls one at a time (the caller serialises them).
class SqliteConnection : public SqlConnection {
 public:
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection() override;

  // What SQLite's quick check found: every page's structure and every
  // record, not whether each index matches its table.
  struct Integrity {
    enum Result { kIntact, kDamaged, kCutShort } result;
    std::string detail;  // kDamaged: SQLite's first findings
  };
  // Runs the quick check over the whole file for `bound` at most (a thread
  // interrupts it then: kCutShort, what was read found intact). Throws
  // DBException when the check fails for another cause (the disk, say).
  Integrity QuickCheck(std::chrono::milliseconds bound);

  void Execute(const std::string& sql) override;
  void Begin() override { Execute("BEGIN IMMEDIATE"); }
  void Commit() override;
  void Rollback() override { Execute("ROLLBACK"); }
  std::string BlobType() const override { return "BLOB"; }
  std::string AutoIdColumn() const override { return "id INTEGER PRIMARY KEY AUTOINCREMENT"; }
  std::string IntegerType() const override { return "INTEGER"; }
  std::string InsertionOrder() const override { return "rowid"; }
  std::string Url() const override { return "sqlite:" + m_path; }

  // About the log SQLite's own checkpoint leaves between two checkpoints
  // (1,000 pages of 4 KiB).
  static constexpr long kLogSizeLimit = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kBusyWait{5000};

 protected:
  SqlStatement& Prepared(const std::string& sql) override;

 private:
  // SQLite's busy handler and commit hook; `self` is the connection.
  static int OnBusy(void* self, int tries);
  static int OnCommit(void* self);

  std::string m_path;
  SqliteFailures m_failures;
  sqlite3* m_db = nullptr;
  bool m_held = false;  // a wait ran kBusyWait, no write committed since
  std::chrono::steady_clock::time_point m_busySince;  // of the wait under way
  std::map<std::string, std::unique_ptr<SqliteStatement>> m_cache;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
