#ifndef KSTR_POLICYDB_SQLSTATEMENT_H
#define KSTR_POLICYDB_SQLSTATEMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A prepared statement with positional parameters (1-based). Values only
// ever reach SQL through Bind. Failures throw DBException.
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
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
