/*
 * Builds the wider integers from single bytes, high part first, so the output does not depend on
 * the machine's byte order.
 */
#include "KxDbByteWriter.h"

namespace kxdbgen {

void KxDbByteWriter::U16(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v >> 8));
  U8(static_cast<std::uint8_t>(v));
}

void KxDbByteWriter::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void KxDbByteWriter::Compact(std::uint32_t v) {
  // 127 becomes the single byte 7F, while 128 becomes 80 00 00 00 80.
  if (v < 0x80) {
    U8(static_cast<std::uint8_t>(v));
  } else {
    U8(0x80);
    U32(v);
  }
}

void KxDbByteWriter::String(const std::string& s) {
  Compact(static_cast<std::uint32_t>(s.size()));
  m_bytes += s;
}

void KxDbByteWriter::Text16(const std::string& s) {
  U16(static_cast<std::uint16_t>(s.size()));
  m_bytes += s;
}

}  // namespace kxdbgen
