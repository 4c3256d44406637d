#ifndef KSTR_POLICYDB_DATAOUTPUTSTREAM_H
#define KSTR_POLICYDB_DATAOUTPUTSTREAM_H

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DataWriter.h"

namespace kstr {
class Password;
class SysTime;
namespace PolicyBroker {
namespace PolicyDB {

// Writes the wire encodings (see DataInputStream) to a DataWriter (not
// owned). A writer that takes fewer bytes than given throws DBException.
class DataOutputStream {
 public:
  explicit DataOutputStream(DataWriter& writer) : m_writer(writer) {}

  void PutUnit(std::uint32_t v);
  void PutShort(std::uint16_t v);
  void PutByte(std::uint8_t v);
  void PutBool(bool v) { PutByte(v ? 1 : 0); }
  void PutInt64(std::int64_t v);
  void PutString(std::string_view v);
  void PutBytes(const unsigned char* p, std::size_t n);  // unit length, then the bytes
  void WriteExact(const unsigned char* p, std::size_t n);

  DataOutputStream& operator<<(std::uint32_t v) { PutUnit(v); return *this; }
  DataOutputStream& operator<<(unsigned short v) { PutShort(v); return *this; }
  DataOutputStream& operator<<(bool v) { PutBool(v); return *this; }
  DataOutputStream& operator<<(std::string_view v) { PutString(v); return *this; }
  DataOutputStream& operator<<(const std::string& v) { PutString(v); return *this; }
  DataOutputStream& operator<<(const char* v) { PutString(v); return *this; }
  DataOutputStream& operator<<(const Password& v);
  DataOutputStream& operator<<(const SysTime& v);
  DataOutputStream& operator<<(const std::set<std::uint32_t>& v);

 private:
  DataWriter& m_writer;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
