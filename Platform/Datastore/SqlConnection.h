#ifndef KSTR_POLICYDB_SQLCONNECTION_H
#define KSTR_POLICYDB_SQLCONNECTION_H

#include <string>

#include "SqlStatement.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// One connection to an SQL database in some dialect. Not thread-safe: the
// owner serialises calls. SQL texts use '?' placeholders; a dialect that
// numbers them rewrites the text when preparing.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs statements without parameters (schema, transaction control).
  virtual void Execute(const std::string& sql) = 0;
  // The prepared statement for `sql`, cached by text, lent until the query
  // goes (then reset). One query per text at a time: a second of the same
  // text while the first lives would reset it under its caller.
  SqlQuery Query(const std::string& sql) { return SqlQuery(Prepared(sql)); }
  virtual void Begin() = 0;  // a write transaction
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Type names of the dialect for the schema.
  virtual std::string BlobType() const = 0;
  virtual std::string AutoIdColumn() const = 0;  // "id ... PRIMARY KEY" auto-numbered
  virtual std::string IntegerType() const = 0;   // 64 bits
  // A column that orders a table's rows as they were inserted (a table with
  // AutoIdColumn has one in every dialect).
  virtual std::string InsertionOrder() const = 0;
  virtual std::string Url() const = 0;

 protected:
  // The cached statement for `sql`, prepared on first use; not stepped.
  virtual SqlStatement& Prepared(const std::string& sql) = 0;
};

// Runs Begin now and Rollback on destruction unless Commit was called.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlConnection& c) : m_c(c) { m_c.Begin(); }
  ~SqlTransaction() {
    if (!m_done) {
      try {
        m_c.Rollback();
      } catch (...) {
      }
    }
  }
  void Commit() {
    m_c.Commit();
    m_done = true;
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

 private:
  SqlConnection& m_c;
  bool m_done = false;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
