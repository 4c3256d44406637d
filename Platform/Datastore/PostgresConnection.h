#ifndef KSTR_POLICYDB_POSTGRESCONNECTION_H
#define KSTR_POLICYDB_POSTGRESCONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "KxOutage.h"
#include "SqlConnection.h"

struct pg_conn;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

class PostgresStatement;

// SqlConnection over libpq to the database "kxpolicy" at `host`:`port` (an
// empty host: libpq's default, a Unix socket). The role and its password
// come from libpq's environment and password file (PGUSER, PGPASSFILE). A
// connection is given 10 s, or PGCONNECT_TIMEOUT seconds when that is set.
//
// A connection that cannot be made throws ServerException NoDatabase; when
// the server refused it, its second nested exception reads "could not
// connect to server: Connection refused" followed by libpq's text. A
// connection lost later fails the statement that meets it the same way; the
// next statement connects afresh. A failed statement is never sent again.
// While the server stays away, connections are tried again 1 s after a
// failed one, then twice as long each time up to 4 s; a statement in
// between fails at once as the last attempt did. The cap keeps a broker
// within a few seconds of a database that is back, and a connection that
// hangs (up to the time-out above) from holding the store all the time.
// Not thread-safe: the owner serialises calls.
class PostgresConnection : public SqlConnection {
 public:
  static const char* const kDatabaseName;
  // The application name the adapter's sessions carry (pg_stat_activity).
  static const char* const kApplicationName;

  PostgresConnection(const std::string& host, std::uint16_t port);
  ~PostgresConnection() override;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  void Execute(const std::string& sql) override;
  void Begin() override { Execute("BEGIN"); }
  void Commit() override { Execute("COMMIT"); }
  // Nothing to undo on a lost connection: the server already did.
  void Rollback() override;
  std::string BlobType() const override { return "BYTEA"; }
  std::string IntegerType() const override { return "BIGINT"; }
  std::string AutoIdColumn() const override { return "id BIGSERIAL PRIMARY KEY"; }
  std::string InsertionOrder() const override { return "id"; }
  std::string Url() const override;

  // For the statements: the live connection, made again when it was lost.
  pg_conn* Connection();
  // Bumped by every new connection: prepared statements die with theirs.
  std::uint64_t Generation() const { return m_generation; }
  // Raises the failure of the last operation: NoDatabase when the
  // connection is gone, DBException otherwise.
  [[noreturn]] void Fail(const std::string& what, const std::string& sql);

 protected:
  SqlStatement& Prepared(const std::string& sql) override;

 private:
  void Connect();

  std::string m_host;
  std::uint16_t m_port;
  pg_conn* m_conn = nullptr;
  std::uint64_t m_generation = 0;
  std::uint64_t m_nextName = 0;
  std::map<std::string, std::unique_ptr<PostgresStatement>> m_cache;
  KxOutage m_outage{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000), std::chrono::milliseconds(60000)};
  std::pair<std::string, std::string> m_lastFailure;  // what and libpq's text
};

// The "?" placeholders of `sql` numbered "$1", "$2"... (quoted text kept).
std::string NumberPlaceholders(const std::string& sql, int* count);

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
