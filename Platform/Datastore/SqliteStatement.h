#ifndef KSTR_POLICYDB_SQLITESTATEMENT_H
#define KSTR_POLICYDB_SQLITESTATEMENT_H

#include <string>

#include "SqlStatement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Throws the failure `rc` of a call on `db`, `text` its description
// ("sqlite step failed: <SQLite's text> in: <statement>"): when SQLite found
// the file damaged or no database, ServerException DatabaseCorruption naming
// the store's file, with DBException `text` as its cause; else DBException
// `text`.
[[noreturn]] void ThrowSqliteFailure(sqlite3* db, int rc, const std::string& text);

// A prepared SQLite statement; owned by its SqliteConnection.
class SqliteStatement : public SqlStatement {
 public:
  SqliteStatement(sqlite3* db, const std::string& sql);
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
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
