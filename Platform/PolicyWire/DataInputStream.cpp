/*
 * Decodes wire values from a DataReader. Every getter ends in ReadExact, which fills the whole
 * request or throws, so no value is built from a partial read. Lengths and counts come from the
 * payload itself, so containers grow as the reading goes on instead of being sized in advance.
 */
#include "DataInputStream.h"

#include "DBException.h"
#include "Password.h"
#include "SecureEraseMemory.h"
#include "SysTime.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {
// Long texts are read in pieces so a forged length cannot make us allocate
// more than the payload really holds.
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

void DataInputStream::ReadExact(unsigned char* first, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // A short read is followed by another for the rest; a read of 0 bytes is what counts as the
    // end.
    std::size_t r = m_reader.Read(first + got, first + n);
    if (r == 0) throw DBException("unexpected end of payload");
    got += r;
  }
}

std::uint8_t DataInputStream::GetByte() {
  unsigned char b;
  ReadExact(&b, 1);
  return b;
}

bool DataInputStream::GetBool() {
  std::uint8_t b = GetByte();
  if (b > 1) throw DBException("bad boolean in payload");
  return b == 1;
}

std::uint16_t DataInputStream::GetShort() {
  unsigned char b[2];
  ReadExact(b, 2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t DataInputStream::GetUnit() {
  unsigned char b[4];
  ReadExact(b, 4);
  // The bytes are widened before the shift, since 0x80 or more shifted left by 24 does not fit a
  // signed int.
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::int64_t DataInputStream::GetInt64() {
  // Separate statements fix the order of the two reads, high half first.
  std::uint64_t hi = GetUnit();
  std::uint64_t lo = GetUnit();
  return static_cast<std::int64_t>((hi << 32) | lo);
}

std::vector<unsigned char> DataInputStream::GetBytes() {
  std::uint32_t n = GetUnit();
  std::vector<unsigned char> out;
  while (out.size() < n) {
    // A length of 100000 is read as 65536 and then 34464 bytes. A length beyond the payload fails
    // with at most one piece allocated past the real data.
    std::size_t piece = std::min<std::size_t>(kChunk, n - out.size());
    std::size_t at = out.size();
    out.resize(at + piece);
    ReadExact(out.data() + at, piece);
  }
  return out;
}

std::string DataInputStream::GetString() {
  std::vector<unsigned char> b = GetBytes();
  return std::string(b.begin(), b.end());
}

DataInputStream& DataInputStream::operator>>(Password& v) {
  std::uint32_t n = GetUnit();
  Password p;
  // The characters go straight into the Password, without the plain-text buffers GetString would
  // use. v keeps its old value if the payload ends early.
  for (std::uint32_t i = 0; i < n; ++i) p.append(static_cast<char>(GetByte()));
  v = p;
  return *this;
}

DataInputStream& DataInputStream::operator>>(SysTime& v) {
  std::int64_t s = GetInt64();
  std::uint32_t ns = GetUnit();
  // 999999999 is the largest count accepted; a full second belongs in the seconds field.
  if (ns >= 1000000000u) throw DBException("bad time in payload");
  v = SysTime(s, ns);
  return *this;
}

DataInputStream& DataInputStream::operator>>(std::set<std::uint32_t>& v) {
  std::uint32_t n = GetUnit();
  v.clear();
  // Duplicates collapse into one element. If the payload ends early, v is left with the units read
  // so far.
  for (std::uint32_t i = 0; i < n; ++i) v.insert(GetUnit());
  return *this;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
