#ifndef KXCOMMSTREAM_H
#define KXCOMMSTREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KxString.h"
#include "KxWString.h"

class KxData;
class KxInetAddress;

// A byte stream of message items, written at the end and read from a
// position. Every number is big-endian; bool and u8 take 1 byte, u16/i16 2,
// u32/i32 4, u64/i64 8; a C string or KxString is a u32 byte count and the
// bytes; a KxWString is a u32 count and each character as u32; a KxData is a
// u32 length and that many bytes; a KxInetAddress is its family (u16), its
// port as stored (2 bytes, network order) and 16 address bytes (an IPv4
// address in the first 4, the rest zero).
//
// Reads check the bytes left first and throw KxCommException
// (ERR_COMMF_INVALID_MESSAGE) when an item does not fit; counts and lengths
// are checked against the bytes left before anything is allocated. One
// thread at a time.
class KxCommStream {
 public:
  KxCommStream() = default;
  // A stream over a copy of `size` bytes, read from the start.
  KxCommStream(const void* data, size_t size);
  virtual ~KxCommStream() = default;
  KxCommStream(const KxCommStream&) = default;
  KxCommStream& operator=(const KxCommStream&) = default;

  void WriteBytes(const void* data, size_t size);
  void ReadBytes(void* out, size_t size);

  KxCommStream& operator<<(uint8_t v);
  KxCommStream& operator<<(uint16_t v);
  KxCommStream& operator<<(int16_t v);
  KxCommStream& operator<<(uint32_t v);
  KxCommStream& operator<<(int32_t v);
  KxCommStream& operator<<(uint64_t v);
  KxCommStream& operator<<(int64_t v);
  KxCommStream& operator<<(bool v);
  KxCommStream& operator<<(const char* v);
  KxCommStream& operator<<(const KxString& v);
  KxCommStream& operator<<(const KxWString& v);
  KxCommStream& operator<<(const KxData& v);
  KxCommStream& operator<<(const KxInetAddress& v);

  KxCommStream& operator>>(uint8_t& v);
  KxCommStream& operator>>(uint16_t& v);
  KxCommStream& operator>>(int16_t& v);
  KxCommStream& operator>>(uint32_t& v);
  KxCommStream& operator>>(int32_t& v);
  KxCommStream& operator>>(uint64_t& v);
  KxCommStream& operator>>(int64_t& v);
  KxCommStream& operator>>(bool& v);
  KxCommStream& operator>>(KxString& v);
  KxCommStream& operator>>(KxWString& v);
  // Reads the length and lets `v` load exactly that many bytes.
  KxCommStream& operator>>(KxData& v);
  // A family other than IPv4 or IPv6 is refused.
  KxCommStream& operator>>(KxInetAddress& v);

  // Bytes each item occupies when written.
  static uint32_t GetSize(uint8_t) { return 1; }
  static uint32_t GetSize(uint16_t) { return 2; }
  static uint32_t GetSize(int16_t) { return 2; }
  static uint32_t GetSize(uint32_t) { return 4; }
  static uint32_t GetSize(int32_t) { return 4; }
  static uint32_t GetSize(uint64_t) { return 8; }
  static uint32_t GetSize(int64_t) { return 8; }
  static uint32_t GetSize(bool) { return 1; }
  static uint32_t GetSize(const char* v);
  static uint32_t GetSize(const KxString& v) { return 4 + static_cast<uint32_t>(v.size()); }
  static uint32_t GetSize(const KxWString& v) { return 4 + 4 * static_cast<uint32_t>(v.size()); }
  static uint32_t GetSize(const KxData& v);
  static uint32_t GetSize(const KxInetAddress&) { return 20; }

  // Reads a u32 element count and checks that `count` elements of at least
  // `minItemSize` bytes each can be left in the stream; throws otherwise.
  uint32_t ReadCount(size_t minItemSize);

  // Bytes not yet read (up to the current read limit).
  size_t BytesLeft() const;
  // Moves the read position back to the first item.
  void Rewind() { m_readPos = m_start; }
  const std::vector<uint8_t>& Buffer() const { return m_buf; }
  size_t GetReadPosition() const { return m_readPos; }

 protected:
  // Header bytes before the first item (0 for a plain stream).
  void SetStart(size_t start) {
    m_start = start;
    m_readPos = start;
  }
  // Called after each write (a message keeps its length word up to date).
  virtual void Written() {}
  void Need(size_t size) const;

  std::vector<uint8_t> m_buf;
  size_t m_start = 0;
  size_t m_readPos = 0;
  size_t m_readEnd = SIZE_MAX;  // items may not be read past this offset
};

#endif
