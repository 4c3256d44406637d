#include "SqliteStatement.h"

#include <sqlite3.h>


namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql, const SqliteFailures& failures)
    : m_db(db), m_sql(sql), m_failures(failures) {
  Check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr), "prepare");
  m_writes = sqlite3_stmt_readonly(m_stmt) == 0;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

void SqliteStatement::Check(int rc, const char* what) const {
  if (rc != SQLITE_OK) m_failures.Raise(SqliteFailures::Of(m_db, rc), what, m_sql);
}

void SqliteStatement::Reset() noexcept {
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
}

SqlStatement& SqliteStatement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(m_stmt, index, value), "bind");
  return *this;
}

SqlStatement& SqliteStatement::Bind(int index, const std::string& value) {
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
  if (rc == SQLITE_DONE) {
    // Outside a transaction a change is committed once stepped.
    if (m_writes && sqlite3_get_autocommit(m_db) != 0) m_failures.Committed();
    return false;
  }
  const SqliteFailures::Failure failure = SqliteFailures::Of(m_db, rc);
  sqlite3_reset(m_stmt);
  m_failures.Raise(failure, "step", m_sql);
}

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string SqliteStatement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(m_stmt, column);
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
