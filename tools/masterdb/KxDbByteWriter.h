#ifndef KXDBBYTEWRITER_H
#define KXDBBYTEWRITER_H

#include <cstdint>
#include <string>

namespace kxdbgen {

// Appends the master database's encodings to a byte string: big-endian
// integers, compact values (one byte below 0x80, else 0x80 and a u32) and
// strings (compact length, bytes) or texts with a 16-bit length.
class KxDbByteWriter {
 public:
  void U8(std::uint8_t v) { m_bytes.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void Compact(std::uint32_t v);
  void String(const std::string& s);
  void Text16(const std::string& s);
  void Raw(const std::string& bytes) { m_bytes += bytes; }
  void Raw(const void* data, std::size_t length) { m_bytes.append(static_cast<const char*>(data), length); }

  std::string& Bytes() { return m_bytes; }
  const std::string& Bytes() const { return m_bytes; }
  std::size_t Size() const { return m_bytes.size(); }

 private:
  std::string m_bytes;
};

}  // namespace kxdbgen

#endif
