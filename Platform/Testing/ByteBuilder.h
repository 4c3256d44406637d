/*
 * Appends integers and text to one growing string, high byte first; the wider writers end in u8,
 * which alone fixes how a byte is stored.
 */
#ifndef KXTEST_BYTEBUILDER_H
#define KXTEST_BYTEBUILDER_H

#include <cstdint>
#include <string>

namespace kxtest {

// Builds big-endian byte strings for scripted peer replies and test files.
class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t v) {
    m_bytes.push_back(static_cast<char>(v));
    return *this;
  }
  // 0x1234 becomes 12 34: the second cast drops the upper half.
  ByteBuilder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  // The cast keeps the two's complement bits, so -2 becomes FF FE.
  ByteBuilder& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
  ByteBuilder& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  // Adds neither length nor terminator; embedded zero bytes are kept.
  ByteBuilder& str(const std::string& s) {
    m_bytes += s;
    return *this;
  }
  // Each character as a 32-bit unit.
  ByteBuilder& wstr(const std::wstring& s) {
    for (wchar_t c : s) u32(static_cast<std::uint32_t>(c));
    return *this;
  }
  const std::string& bytes() const { return m_bytes; }
  std::size_t size() const { return m_bytes.size(); }
  operator std::string() const { return m_bytes; }

 private:
  std::string m_bytes;
};

}  // namespace kxtest

#endif
