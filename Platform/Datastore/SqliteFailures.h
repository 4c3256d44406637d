#ifndef KSTR_POLICYDB_SQLITEFAILURES_H
#define KSTR_POLICYDB_SQLITEFAILURES_H

#include <string>

#include "KxLogger.h"
#include "KxOutage.h"

struct sqlite3;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// How the failed SQLite calls of one store are raised, and its record of
// the writes its files refuse.
//
// A write refused for want of space or of a writable file (SQLITE_FULL,
// SQLITE_READONLY, SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_PERM) raises
// ServerException NoDatabase: the store is there but cannot serve, which
// clients wait out. Its reason, which reaches them, names the cause and the
// store's folder: "no space left in the policy store's folder <dir>", or
// "the policy store <path> cannot be written (<SQLite's text>: <the
// system's>)". So does a store another connection held past the wait for
// it (SQLITE_BUSY, SQLITE_LOCKED): "the policy store <path> is busy
// (<SQLite's text>)". These are told once an episode: the first at LV_ERROR
// (a busy store's at LV_WARN), then one a minute while they last, the rest
// at LV_DEBUG; the first write committed after a told one is told too. A
// call that finds the file damaged or no SQLite database (SQLITE_CORRUPT,
// SQLITE_NOTADB) raises ServerException DatabaseCorruption naming the
// store's file, with DBException carrying SQLite's text as its cause. Every
// other failure raises DBException with SQLite's text, as before. The record
// is the process's one for the store's file, whichever connection meets the
// refusals: a connection that could not be opened is made anew at the next
// call.
//
// Thread-safe.
class SqliteFailures {
 public:
  // `path`: the store's file as opened.
  explicit SqliteFailures(const std::string& path);
  SqliteFailures(const SqliteFailures&) = delete;
  SqliteFailures& operator=(const SqliteFailures&) = delete;

  // What SQLite says of a failed call (read before the statement is reset).
  struct Failure {
    int code;      // the result, extended
    int system;    // the system's error number, 0 when none
    std::string text;
    std::string file;  // the store's file as SQLite names it; empty when unknown
  };
  static Failure Of(sqlite3* db, int rc);
  // Raises `failure` of the call named `call` ("step", "exec"...) of `sql`
  // (empty when the text says it).
  [[noreturn]] void Raise(const Failure& failure, const char* call, const std::string& sql) const;
  // A write was committed: ends an episode of refusals.
  void Committed() const;

 private:
  const std::string m_path;
  const std::string m_folder;  // absolute, ending in '/'; empty for ":memory:"
  KxOutage& m_refusals;
  diag::KxLogger m_logger;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
