#ifndef KSTR_POLICYDB_POSTGRESSTATEMENT_H
#define KSTR_POLICYDB_POSTGRESSTATEMENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "SqlStatement.h"

struct pg_result;

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

class PostgresConnection;

// A server-side prepared statement, (re)prepared on the connection's
// current session when first run. Values are sent as parameters (text, or
// binary for blobs); results come back as text. Owned by its connection.
class PostgresStatement : public SqlStatement {
 public:
  PostgresStatement(PostgresConnection& connection, const std::string& sql, std::string name);
  ~PostgresStatement() override;
  PostgresStatement(const PostgresStatement&) = delete;
  PostgresStatement& operator=(const PostgresStatement&) = delete;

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
  void SetParameter(int index, std::string value, int format);
  void Send();
  const char* Value(int column) const;

  PostgresConnection& m_connection;
  std::string m_sql;  // as the core wrote it
  std::string m_text;  // numbered placeholders
  std::string m_name;
  int m_parameterCount = 0;
  std::uint64_t m_preparedFor = 0;  // connection generation; 0: never
  std::vector<std::string> m_values;
  std::vector<int> m_formats;
  std::vector<bool> m_set;
  pg_result* m_result = nullptr;
  bool m_ran = false;
  int m_row = -1;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
