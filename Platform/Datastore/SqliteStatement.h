#ifndef KSTR_POLICYDB_SQLITESTATEMENT_H
#define KSTR_POLICYDB_SQLITESTATEMENT_H

#include <string>

#include "SqlStatement.h"
#include "SqliteFailures.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A prepared SQLite statement; owned by its SqliteConnection, whose
// `failures` raise its failures and hear of its writes.
class SqliteStatement : public SqlStatement {
 public:
  SqliteStatement(sqlite3* db, const std::string& sql, const SqliteFailures& failures);
  ~SqliteStatement() override;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void Reset() noexcept override;
  SqlStatement& Bind(int index, std::int64_t value) override;
  SqlStatement& Bind(int index, const std::string& value) override;
  SqlStatement& BindBlob(int index, const std::vector<unsigned char>& value) override;
  bool Step() override;
  std::int64_t Int(int column) const override;
  std::string Text(int column) const override;
  std::vector<unsigned char> Blob(int column) const override;
  bool IsNull(int column) const override;

 private:
  void Check(int rc, const char* what) const;
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
  std::string m_sql;
  const SqliteFailures& m_failures;
  bool m_writes = false;  // the statement changes the store
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
