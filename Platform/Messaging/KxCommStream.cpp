/*
 * Turns values into message bytes and back. Writes append to the buffer through WriteBytes, and
 * reads advance one position through ReadBytes, which checks the current read limit first.
 * Variable-length items start with a count that is checked before memory is set aside for it. Each
 * pair of operators must keep the same layout, and GetSize must match it, since data objects are
 * checked against their announced size.
 */
#include "KxCommStream.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

#include "KxCommException.h"
#include "KxData.h"
#include "KxInetAddress.h"

namespace {

// Most significant byte first, whatever the host's order: for a u16 of 0x1234 the shifts are 8 and
// 0, giving 0x12, 0x34.
template <class U>
void PutBE(KxCommStream& s, U v) {
  uint8_t b[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
  s.WriteBytes(b, sizeof(U));
}

template <class U>
U GetBE(KxCommStream& s) {
  uint8_t b[sizeof(U)];
  s.ReadBytes(b, sizeof(U));
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | b[i]);
  return v;
}

// A quarter of the u32 range is the limit, so that the 4 bytes per character of a KxWString still
// add up to a u32.
uint32_t CheckedLength(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max() / 4)
    throw KxCommException("Message item too long", ERR_COMMF_INVALID_MESSAGE);
  return static_cast<uint32_t>(n);
}

}  // namespace

KxCommStream::KxCommStream(const void* data, size_t size)
    : m_buf(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

// The limit is the nearer of the buffer's end and m_readEnd, which a data object being loaded
// lowers to its own end. A position at or past the limit gives 0 rather than wrapping round.
size_t KxCommStream::BytesLeft() const {
  size_t end = m_readEnd < m_buf.size() ? m_readEnd : m_buf.size();
  return m_readPos < end ? end - m_readPos : 0;
}

void KxCommStream::Need(size_t size) const {
  if (size > BytesLeft()) throw KxCommException("Message item past the end of the message", ERR_COMMF_INVALID_MESSAGE);
}

void KxCommStream::WriteBytes(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_buf.insert(m_buf.end(), p, p + size);
  Written();
}

// The check comes first, so a read that does not fit leaves both the output and the position as
// they were.
void KxCommStream::ReadBytes(void* out, size_t size) {
  Need(size);
  if (size) std::memcpy(out, m_buf.data() + m_readPos, size);
  m_readPos += size;
}

uint32_t KxCommStream::ReadCount(size_t minItemSize) {
  uint32_t count = GetBE<uint32_t>(*this);
  // Dividing avoids the overflow that count * minItemSize could have. With 10 bytes left and items
  // of 4, 10 / 4 = 2, so a count of 3 is refused.
  if (minItemSize != 0 && count > BytesLeft() / minItemSize)
    throw KxCommException("Message item count larger than the message", ERR_COMMF_INVALID_MESSAGE);
  return count;
}

KxCommStream& KxCommStream::operator<<(uint8_t v) { return WriteBytes(&v, 1), *this; }
KxCommStream& KxCommStream::operator<<(uint16_t v) { return PutBE(*this, v), *this; }
KxCommStream& KxCommStream::operator<<(int16_t v) { return PutBE(*this, static_cast<uint16_t>(v)), *this; }
KxCommStream& KxCommStream::operator<<(uint32_t v) { return PutBE(*this, v), *this; }
KxCommStream& KxCommStream::operator<<(int32_t v) { return PutBE(*this, static_cast<uint32_t>(v)), *this; }
KxCommStream& KxCommStream::operator<<(uint64_t v) { return PutBE(*this, v), *this; }
KxCommStream& KxCommStream::operator<<(int64_t v) { return PutBE(*this, static_cast<uint64_t>(v)), *this; }
KxCommStream& KxCommStream::operator<<(bool v) { return *this << static_cast<uint8_t>(v ? 1 : 0); }

KxCommStream& KxCommStream::operator<<(const char* v) {
  // A null pointer is written like an empty string: a count of 0 and no bytes.
  size_t n = v ? std::strlen(v) : 0;
  *this << CheckedLength(n);
  WriteBytes(v, n);
  return *this;
}

KxCommStream& KxCommStream::operator<<(const KxString& v) {
  *this << CheckedLength(v.size());
  WriteBytes(v.data(), v.size());
  return *this;
}

KxCommStream& KxCommStream::operator<<(const KxWString& v) {
  *this << CheckedLength(v.size());
  for (wchar_t c : v) *this << static_cast<uint32_t>(c);
  return *this;
}

// The length goes out before the content, so GetMessageSize must foretell exactly what Save
// appends. On a mismatch the exception leaves the bytes already written in the buffer.
KxCommStream& KxCommStream::operator<<(const KxData& v) {
  uint32_t size = v.GetMessageSize();
  *this << size;
  size_t before = m_buf.size();
  v.Save(*this);
  if (m_buf.size() - before != size) {
    throw KxCommException("Data object wrote a size other than its message size", ERR_COMMF_INVALID_MESSAGE);
  }
  return *this;
}

KxCommStream& KxCommStream::operator>>(uint8_t& v) { return ReadBytes(&v, 1), *this; }
KxCommStream& KxCommStream::operator>>(uint16_t& v) { return v = GetBE<uint16_t>(*this), *this; }
KxCommStream& KxCommStream::operator>>(int16_t& v) { return v = static_cast<int16_t>(GetBE<uint16_t>(*this)), *this; }
KxCommStream& KxCommStream::operator>>(uint32_t& v) { return v = GetBE<uint32_t>(*this), *this; }
KxCommStream& KxCommStream::operator>>(int32_t& v) { return v = static_cast<int32_t>(GetBE<uint32_t>(*this)), *this; }
KxCommStream& KxCommStream::operator>>(uint64_t& v) { return v = GetBE<uint64_t>(*this), *this; }
KxCommStream& KxCommStream::operator>>(int64_t& v) { return v = static_cast<int64_t>(GetBE<uint64_t>(*this)), *this; }

KxCommStream& KxCommStream::operator>>(bool& v) {
  uint8_t b;
  *this >> b;
  // Any non-zero byte reads as true, though only 1 is written.
  v = b != 0;
  return *this;
}

KxCommStream& KxCommStream::operator>>(KxString& v) {
  uint32_t n = ReadCount(1);
  // Filled aside and swapped in at the end, so `v` keeps its old value when the read throws.
  KxString s(n, '\0');
  ReadBytes(s.data(), n);
  v.swap(s);
  return *this;
}

KxCommStream& KxCommStream::operator>>(KxWString& v) {
  uint32_t n = ReadCount(4);
  KxWString s;
  s.resize(n);
  for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<wchar_t>(GetBE<uint32_t>(*this));
  v.swap(s);
  return *this;
}

KxCommStream& KxCommStream::operator>>(KxData& v) {
  uint32_t size = ReadCount(1);
  // The outer limit is kept and put back on both paths, so data objects can nest. ReadCount has
  // made sure `end` lies within it. For example, a size of 12 at position 20 gives end 32; if Load
  // reads only 8 bytes, the position still moves from 28 to 32.
  size_t savedEnd = m_readEnd;
  size_t end = m_readPos + size;
  m_readEnd = end;
  try {
    v.Load(*this);
  } catch (...) {
    m_readEnd = savedEnd;
    throw;
  }
  m_readEnd = savedEnd;
  m_readPos = end;  // a data object that read less leaves the rest unread
  return *this;
}

// The 4 is the count word in front; null counts as empty, as in the write operator.
uint32_t KxCommStream::GetSize(const char* v) { return 4 + static_cast<uint32_t>(v ? std::strlen(v) : 0); }
uint32_t KxCommStream::GetSize(const KxData& v) { return 4 + v.GetMessageSize(); }

KxCommStream& KxCommStream::operator<<(const KxInetAddress& v) {
  uint8_t bytes[16] = {};
  std::memcpy(bytes, v.GetRawAddress(), v.IsV4() ? 4 : 16);
  // The port is swapped here and written as raw bytes; sending it through the u16 operator as well
  // would swap it twice on a little-endian host.
  uint16_t portNet = htons(v.GetPort());
  *this << v.GetFamily();
  WriteBytes(&portNet, 2);
  WriteBytes(bytes, 16);
  return *this;
}

// All 20 bytes are taken before the family is judged, so a refused address is already consumed
// while `v` is unchanged. The port is handed on in network order, as read.
KxCommStream& KxCommStream::operator>>(KxInetAddress& v) {
  uint16_t family, portNet;
  uint8_t bytes[16];
  *this >> family;
  ReadBytes(&portNet, 2);
  ReadBytes(bytes, 16);
  if (family == AF_INET) {
    in_addr a;
    std::memcpy(&a, bytes, 4);
    v = KxInetAddress(a, portNet);
  } else if (family == AF_INET6) {
    uint32_t words[4];
    std::memcpy(words, bytes, 16);
    v = KxInetAddress(words, 4, portNet, true, false);
  } else {
    throw KxCommException("Unknown address family in a message", ERR_COMMF_INVALID_MESSAGE);
  }
  return *this;
}
