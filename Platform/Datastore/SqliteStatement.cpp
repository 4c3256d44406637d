/*
 * Wraps one prepared SQLite statement from preparation to finalizing, turning error results into
 * exceptions. A caller binds values, calls Step until it returns false, reads columns after each
 * true, and calls Reset before binding again. Prepare and bind errors pass through Check, while
 * Step builds its own message; both end in ThrowSqliteFailure.
 */
#include "SqliteStatement.h"

#include <sqlite3.h>

#include "DBException.h"
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

void ThrowSqliteFailure(sqlite3* db, int rc, const std::string& text) {
  // Extended codes carry detail above the low byte: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is
  // 11, SQLITE_CORRUPT.
  const int code = rc & 0xff;
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw DBException(text);
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  // SQLite gives an empty name for a database without a file.
  const std::string store = file && *file ? file : "(in memory)";
  ServerException e(ServerException::DatabaseCorruption,
                    code == SQLITE_CORRUPT
                        ? "the policy store " + store + " is damaged (" + sqlite3_errstr(rc) + ")"
                        : "the policy store " + store + " is damaged or no SQLite database (" + sqlite3_errstr(rc) + ")");
  e.SetCause(owning_ptr<BasicException>(new DBException(text)));
  throw e;
}

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) : m_db(db), m_sql(sql) {
  // If this throws, the destructor does not run, but nothing leaks: SQLite leaves the statement
  // null when preparing fails.
  Check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr), "prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

void SqliteStatement::Check(int rc, const char* what) const {
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so Check must directly follow the call it judges.
    ThrowSqliteFailure(m_db, rc, std::string("sqlite ") + what + " failed: " + sqlite3_errmsg(m_db) + " in: " + m_sql);
  }
}

void SqliteStatement::Reset() noexcept {
  // The result is ignored because it only repeats the error of the last step. Bindings survive a
  // reset, so they are cleared separately, or a parameter left unbound would reuse its old value.
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
}

SqlStatement& SqliteStatement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(m_stmt, index, value), "bind");
  return *this;
}

SqlStatement& SqliteStatement::Bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go before Step runs.
  Check(sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT), "bind");
  return *this;
}

SqlStatement& SqliteStatement::BindBlob(int index, const std::vector<unsigned char>& value) {
  Check(sqlite3_bind_blob(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT), "bind");
  return *this;
}

bool SqliteStatement::Step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copy the message before the reset, which is another call on the connection. The reset ends the
  // failed execution before the exception leaves.
  std::string msg = sqlite3_errmsg(m_db);
  sqlite3_reset(m_stmt);
  ThrowSqliteFailure(m_db, rc, "sqlite step failed: " + msg + " in: " + m_sql);
}

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string SqliteStatement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(m_stmt, column);
  // Ask for the length after the text: the column may first be converted, and this is then the
  // converted length. NULL and empty text both return ""; IsNull tells them apart.
  int n = sqlite3_column_bytes(m_stmt, column);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::vector<unsigned char> SqliteStatement::Blob(int column) const {
  const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, column));
  int n = sqlite3_column_bytes(m_stmt, column);
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
