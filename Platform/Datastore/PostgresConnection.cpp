#include "PostgresConnection.h"

#include <cstdlib>

#include <libpq-fe.h>

#include <string>
#include <utility>

#include "DBException.h"
#include "PostgresStatement.h"
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

const char* const PostgresConnection::kDatabaseName = "kxpolicy";
const char* const PostgresConnection::kApplicationName = "kxpolicy-adapter";

namespace {

// Schema statements ("already exists, skipping") would otherwise print.
void IgnoreNotice(void*, const char*) {}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// libpq's text on one line: its lines ("...\n\tIs the server running ...")
// joined by a space.
std::string OneLine(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
    out += ' ';
  }
  return out;
}

// NoDatabase with libpq's text two levels down; the outer message names the
// database and the reason too, since it is the one the broker's log shows at
// its default level. libpq 15 words a refused connection "connection to
// server at ... failed: Connection refused"; the broker recognises the older
// wording, which leads the text here.
[[noreturn]] void ThrowNoDatabase(const std::string& url, const std::string& what, const std::string& libpqText) {
  std::string text = OneLine(Trimmed(libpqText));
  if (text.find("Connection refused") != std::string::npos) {
    text = "could not connect to server: Connection refused (" + text + ")";
  }
  DBException inner(what);
  inner.SetCause(owning_ptr<BasicException>(new DBException(text)));
  ServerException outer(ServerException::NoDatabase, "the policy database " + url + " is not available: " + text);
  outer.SetCause(inner.Clone());
  throw outer;
}

}  // namespace

std::string NumberPlaceholders(const std::string& sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count) *count = n;
  return out;
}

PostgresConnection::PostgresConnection(const std::string& host, std::uint16_t port) : m_host(host), m_port(port) {
  Connect();
}

PostgresConnection::~PostgresConnection() {
  m_cache.clear();
  if (m_conn) PQfinish(m_conn);
}

void PostgresConnection::Connect() {
  if (m_conn) {
    PQfinish(m_conn);
    m_conn = nullptr;
  }
  // While the server stays away the attempts are paced: a statement
  // meanwhile fails at once with the last attempt's reason.
  if (!m_outage.Due()) ThrowNoDatabase(Url(), m_lastFailure.first, m_lastFailure.second);
  const std::string port = std::to_string(m_port);
  // 10 s to connect unless PGCONNECT_TIMEOUT says otherwise (libpq reads it
  // when the key is left out): a loaded host may need longer.
  const char* timeout = std::getenv("PGCONNECT_TIMEOUT");
  const bool ownTimeout = timeout == nullptr || *timeout == '\0';
  const char* keys[] = {"host", "port", "dbname", "application_name", "client_encoding",
                        ownTimeout ? "connect_timeout" : nullptr, nullptr};
  const char* values[] = {m_host.c_str(), m_port ? port.c_str() : "", kDatabaseName, kApplicationName, "UTF8", "10",
                          nullptr};
  m_conn = PQconnectdbParams(keys, values, 0);
  if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
    m_lastFailure = {"cannot connect to the policy database " + Url(),
                     m_conn == nullptr ? std::string("out of memory") : std::string(PQerrorMessage(m_conn))};
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
    m_outage.Failed();
    ThrowNoDatabase(Url(), m_lastFailure.first, m_lastFailure.second);
  }
  m_outage.Succeeded();
  PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
  ++m_generation;
}

pg_conn* PostgresConnection::Connection() {
  if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) Connect();
  return m_conn;
}

void PostgresConnection::Fail(const std::string& what, const std::string& sql) {
  const std::string text = m_conn ? PQerrorMessage(m_conn) : "no connection";
  if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
    ThrowNoDatabase(Url(), "the connection to the policy database was lost during " + what, text);
  }
  throw DBException("postgres " + what + " failed: " + Trimmed(text) + " in: " + sql);
}

void PostgresConnection::Execute(const std::string& sql) {
  PGresult* result = PQexec(Connection(), sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("exec", sql);
}

SqlStatement& PostgresConnection::Prepared(const std::string& sql) {
  auto it = m_cache.find(sql);
  if (it == m_cache.end()) {
    it = m_cache.emplace(sql, std::make_unique<PostgresStatement>(*this, sql, "kx" + std::to_string(++m_nextName)))
             .first;
  }
  return *it->second;
}

void PostgresConnection::Rollback() {
  if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) return;
  Execute("ROLLBACK");
}

std::string PostgresConnection::Url() const {
  return "postgresql://" + m_host + ":" + std::to_string(m_port) + "/" + kDatabaseName;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
