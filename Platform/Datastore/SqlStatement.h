#ifndef KSTR_POLICYDB_SQLSTATEMENT_H
#define KSTR_POLICYDB_SQLSTATEMENT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A prepared statement with positional parameters (1-based). Values only
// ever reach SQL through Bind. Failures throw DBException. Used through an
// SqlQuery, which resets it when the caller is done.
class SqlStatement {
 public:
  virtual ~SqlStatement() = default;
  virtual SqlStatement& Bind(int index, std::int64_t value) = 0;
  virtual SqlStatement& Bind(int index, const std::string& value) = 0;
  virtual SqlStatement& BindBlob(int index, const std::vector<unsigned char>& value) = 0;
  // Steps once; true while a row is available.
  virtual bool Step() = 0;
  // Steps to the end (for statements without rows).
  void Run() {
    while (Step()) {
    }
  }
  virtual std::int64_t Int(int column) const = 0;  // 0-based columns
  virtual std::string Text(int column) const = 0;
  virtual std::vector<unsigned char> Blob(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // Ends the current run: drops its rows and bindings, and whatever the
  // database holds for it (in SQLite, a statement stepped to a row keeps
  // its read transaction, and so the log, until it is reset).
  virtual void Reset() noexcept = 0;
};

// A cached statement lent to one caller: reset when the query goes, on
// every path, so no row or read outlives the caller's scope. Rows and
// values read from it are valid while it lives.
class SqlQuery {
 public:
  explicit SqlQuery(SqlStatement& statement) : m_s(&statement) {}
  ~SqlQuery() {
    if (m_s) m_s->Reset();
  }
  SqlQuery(SqlQuery&& other) noexcept : m_s(std::exchange(other.m_s, nullptr)) {}
  SqlQuery(const SqlQuery&) = delete;
  SqlQuery& operator=(const SqlQuery&) = delete;
  SqlQuery& operator=(SqlQuery&&) = delete;

  SqlQuery& Bind(int index, std::int64_t value) {
    m_s->Bind(index, value);
    return *this;
  }
  SqlQuery& Bind(int index, const std::string& value) {
    m_s->Bind(index, value);
    return *this;
  }
  SqlQuery& BindBlob(int index, const std::vector<unsigned char>& value) {
    m_s->BindBlob(index, value);
    return *this;
  }
  bool Step() { return m_s->Step(); }
  void Run() { m_s->Run(); }
  std::int64_t Int(int column) const { return m_s->Int(column); }
  std::string Text(int column) const { return m_s->Text(column); }
  std::vector<unsigned char> Blob(int column) const { return m_s->Blob(column); }
  bool IsNull(int column) const { return m_s->IsNull(column); }

 private:
  SqlStatement* m_s;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
