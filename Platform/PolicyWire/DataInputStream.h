#ifndef KSTR_POLICYDB_DATAINPUTSTREAM_H
#define KSTR_POLICYDB_DATAINPUTSTREAM_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DataReader.h"

namespace kstr {
class Password;
class SysTime;
namespace PolicyBroker {
namespace PolicyDB {

// Reads the wire encodings from a DataReader (not owned). All numbers are
// big-endian; a text is a unit length and its bytes. A payload that ends
// early throws DBException: nothing is ever invented.
class DataInputStream {
 public:
  explicit DataInputStream(DataReader& reader) : m_reader(reader) {}

  std::uint32_t GetUnit();
  std::uint16_t GetShort();
  std::uint8_t GetByte();
  bool GetBool();  // 0 or 1; anything else throws DBException
  std::int64_t GetInt64();
  std::string GetString();
  std::vector<unsigned char> GetBytes();  // unit length, then the bytes
  void ReadExact(unsigned char* first, std::size_t n);

  DataInputStream& operator>>(std::uint32_t& v) { v = GetUnit(); return *this; }
  DataInputStream& operator>>(unsigned short& v) { v = GetShort(); return *this; }
  DataInputStream& operator>>(bool& v) { v = GetBool(); return *this; }
  DataInputStream& operator>>(std::string& v) { v = GetString(); return *this; }
  DataInputStream& operator>>(Password& v);
  DataInputStream& operator>>(SysTime& v);
  DataInputStream& operator>>(std::set<std::uint32_t>& v);

 private:
  DataReader& m_reader;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
