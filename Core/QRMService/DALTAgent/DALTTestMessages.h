#ifndef DALTTESTMESSAGES_H
#define DALTTESTMESSAGES_H

// Test helpers: protocol messages and trace records built byte by byte.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KxDALTDataHeader.h"
#include "KxDALTDecode.h"
#include "KxEndian.h"

namespace dalttest {

// Big-endian fields appended in wire order.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    m_data += static_cast<char>(v);
    return *this;
  }
  Bytes& u16(std::uint16_t v) {
    char b[2];
    kx_endian::Put16(b, v);
    m_data.append(b, 2);
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    char b[4];
    kx_endian::Put32(b, v);
    m_data.append(b, 4);
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    char b[8];
    kx_endian::Put64(b, v);
    m_data.append(b, 8);
    return *this;
  }
  // A u16 length and the bytes.
  Bytes& str(const std::string& s) {
    u16(static_cast<std::uint16_t>(s.size()));
    m_data += s;
    return *this;
  }
  Bytes& raw(const std::string& s) {
    m_data += s;
    return *this;
  }
  const std::string& data() const { return m_data; }
  operator std::string() const { return m_data; }

 private:
  std::string m_data;
};

// A whole message: the 12-byte header (length = 12 + body) and the body.
inline std::string Message(std::uint16_t type, const std::string& body, std::uint16_t version = 0x0401,
                           std::uint32_t id = 1, std::uint16_t flags = 0) {
  return Bytes().u16(static_cast<std::uint16_t>(12 + body.size())).u16(version).u16(type).u16(flags).u32(id).raw(
      body);
}

// One trace record as KxDALTTrace writes it; `messageSize` defaults to the
// message's size.
inline std::string Record(const std::string& message, int direction, std::int64_t seconds = 1700000000,
                          std::uint16_t millis = 0, long messageSize = -1) {
  KxDALTDataHeader header;
  header.timeStamp.time = seconds;
  header.timeStamp.millitm = millis;
  header.messageSize = static_cast<std::uint32_t>(messageSize < 0 ? message.size() : messageSize);
  header.direction = direction;
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  return record + message;
}

// Decodes `block` from a buffer of exactly its size (so a read past it is
// caught by AddressSanitizer).
inline std::string Decode(const std::string& block, int format = KxDALTDecode::DEFAULT) {
  KxDALTDecode decoder;
  std::vector<char> exact(block.begin(), block.end());
  std::ostringstream out;
  decoder.decode(exact.data(), exact.size(), out, format);
  return out.str();
}

// The body text of one traced message: its full text less its header block.
inline std::string Body(const std::string& message, int direction) {
  std::string record = Record(message, direction);
  std::string full = Decode(record);
  std::string header = Decode(record, KxDALTDecode::HEADER_ONLY);
  if (full.compare(0, header.size(), header) != 0) return "<header differs>";
  return full.substr(header.size());
}

}  // namespace dalttest

#endif
