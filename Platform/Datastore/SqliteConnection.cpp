#include "SqliteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "DBException.h"
#include "ServerException.h"
#include "SqliteStatement.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {

// The store holds credentials: a new file is made owner-only before SQLite
// opens it (its journal files then take the same mode).
void CreatePrivately(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) : m_path(path), m_failures(path) {
  CreatePrivately(path);
  int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    throw DBException("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(m_db, 5000);
  try {
    Execute("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
      Execute("PRAGMA journal_mode = WAL");
      Execute("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
    }
  } catch (...) {
    // A file that is no store, or a damaged one, is named as such: the broker
    // refuses to start on it instead of failing every call.
    const int code = sqlite3_errcode(m_db) & 0xff;
    const std::string msg = sqlite3_errmsg(m_db);
    sqlite3_close(m_db);
    m_db = nullptr;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
      throw ServerException(ServerException::DatabaseCorruption, "cannot read the policy store " + path + ": " + msg);
    }
    throw;
  }
}

SqliteConnection::~SqliteConnection() {
  m_cache.clear();
  sqlite3_close(m_db);
}

void SqliteConnection::Execute(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteFailures::Failure failure = SqliteFailures::Of(m_db, rc);
    if (err != nullptr) failure.text = err;
    sqlite3_free(err);
    m_failures.Raise(failure, "exec", std::string());
  }
}

void SqliteConnection::Commit() {
  Execute("COMMIT");
  m_failures.Committed();
}

SqlStatement& SqliteConnection::Prepared(const std::string& sql) {
  auto it = m_cache.find(sql);
  if (it == m_cache.end()) {
    it = m_cache.emplace(sql, std::make_unique<SqliteStatement>(m_db, sql, m_failures)).first;
  }
  return *it->second;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
