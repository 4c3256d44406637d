/*
 * Runs one SQL text as a named prepared statement on whichever session the connection currently
 * holds. Parameters are collected locally until the first Step sends them and keeps the whole
 * result; later Steps only move the row that the readers look at. Reset drops result and
 * parameters so the statement can run again. The connection's generation number tells when the
 * session is new and the text must be prepared afresh.
 */
#include "PostgresStatement.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <utility>

#include "DBException.h"
#include "PostgresConnection.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

PostgresStatement::PostgresStatement(PostgresConnection& connection, const std::string& sql, std::string name)
    : m_connection(connection), m_sql(sql), m_name(std::move(name)) {
  m_text = NumberPlaceholders(sql, &m_parameterCount);
  m_values.resize(m_parameterCount);
  m_formats.assign(m_parameterCount, 0);
  m_set.assign(m_parameterCount, false);
}

PostgresStatement::~PostgresStatement() {
  if (m_result) PQclear(m_result);
}

void PostgresStatement::Reset() noexcept {
  if (m_result) PQclear(m_result);
  // m_preparedFor is left alone, so the next run on the same session skips the prepare.
  m_result = nullptr;
  m_ran = false;
  m_row = -1;
  for (int i = 0; i < m_parameterCount; ++i) {
    m_values[i].clear();
    m_formats[i] = 0;
    m_set[i] = false;
  }
}

void PostgresStatement::SetParameter(int index, std::string value, int format) {
  // Indexes count from 1 as in SQL, the vectors from 0.
  if (index < 1 || index > m_parameterCount) {
    throw DBException("postgres bind failed: no parameter " + std::to_string(index) + " in: " + m_sql);
  }
  m_values[index - 1] = std::move(value);
  m_formats[index - 1] = format;
  m_set[index - 1] = true;
}

SqlStatement& PostgresStatement::Bind(int index, std::int64_t value) {
  SetParameter(index, std::to_string(value), 0);
  return *this;
}

SqlStatement& PostgresStatement::Bind(int index, const std::string& value) {
  SetParameter(index, value, 0);
  return *this;
}

SqlStatement& PostgresStatement::BindBlob(int index, const std::vector<unsigned char>& value) {
  SetParameter(index, std::string(value.begin(), value.end()), 1);
  return *this;
}

void PostgresStatement::Send() {
  // Must come before the generation is compared: it may reconnect, which raises the number.
  PGconn* conn = m_connection.Connection();
  if (m_preparedFor != m_connection.Generation()) {
    PGresult* prepared = PQprepare(conn, m_name.c_str(), m_text.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
    PQclear(prepared);
    if (!ok) m_connection.Fail("prepare", m_sql);
    m_preparedFor = m_connection.Generation();
  }
  std::vector<const char*> values(m_parameterCount);
  std::vector<int> lengths(m_parameterCount);
  for (int i = 0; i < m_parameterCount; ++i) {
    // These pointers borrow from m_values, which must not change until the call below returns.
    values[i] = m_set[i] ? m_values[i].data() : nullptr;  // unbound: NULL
    lengths[i] = static_cast<int>(m_values[i].size());
  }
  m_result = PQexecPrepared(conn, m_name.c_str(), m_parameterCount, values.data(), lengths.data(), m_formats.data(), 0);
  const ExecStatusType status = PQresultStatus(m_result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    PQclear(m_result);
    m_result = nullptr;
    // Fail takes the error text from the connection, so the result can be cleared first.
    m_connection.Fail("step", m_sql);
  }
}

bool PostgresStatement::Step() {
  if (!m_ran) {
    // Set before sending, so that a statement that failed is not sent again by another Step; that
    // needs a Reset.
    m_ran = true;
    Send();
  }
  if (m_result == nullptr) return false;
  ++m_row;
  // With two rows, m_row goes 0, 1, 2 and the third call returns false; a command without rows
  // returns false at once.
  return m_row < PQntuples(m_result);
}

// The pointer belongs to m_result and is valid until Reset; null stands for SQL NULL.
const char* PostgresStatement::Value(int column) const {
  if (m_result == nullptr || m_row < 0 || m_row >= PQntuples(m_result) || column < 0 ||
      column >= PQnfields(m_result)) {
    throw DBException("postgres read failed: no column " + std::to_string(column) + " in: " + m_sql);
  }
  return PQgetisnull(m_result, m_row, column) ? nullptr : PQgetvalue(m_result, m_row, column);
}

std::int64_t PostgresStatement::Int(int column) const {
  const char* v = Value(column);
  // NULL reads as 0, so a caller that must tell them apart asks IsNull.
  return v ? std::strtoll(v, nullptr, 10) : 0;
}

std::string PostgresStatement::Text(int column) const {
  const char* v = Value(column);
  return v ? std::string(v, PQgetlength(m_result, m_row, column)) : std::string();
}

std::vector<unsigned char> PostgresStatement::Blob(int column) const {
  const char* v = Value(column);
  if (v == nullptr) return {};
  std::size_t length = 0;
  // Results arrive as text, so the bytes are decoded from bytea's escaped form into a buffer that
  // libpq allocates and PQfreemem releases.
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &length);
  if (bytes == nullptr) throw DBException("postgres read failed: bad bytea in: " + m_sql);
  std::vector<unsigned char> out(bytes, bytes + length);
  PQfreemem(bytes);
  return out;
}

bool PostgresStatement::IsNull(int column) const { return Value(column) == nullptr; }

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
