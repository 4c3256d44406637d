/*
 * Encodes values in the big-endian form that DataInputStream reads back. The Put methods and
 * operators break a value down to bytes and pass them to WriteExact, the one place that calls the
 * writer and checks its answer. Nothing is buffered here, so when a later write throws, the
 * earlier bytes are already with the writer.
 */
#include "DataOutputStream.h"

#include "DBException.h"
#include "ClearPassword.h"
#include "SysTime.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

void DataOutputStream::WriteExact(const unsigned char* p, std::size_t n) {
  // An empty value may come with a null pointer, and the writer need not be called for it.
  if (n == 0) return;
  if (m_writer.Write(p, p + n) != n) throw DBException("payload writer refused bytes");
}

void DataOutputStream::PutByte(std::uint8_t v) { WriteExact(&v, 1); }

void DataOutputStream::PutShort(std::uint16_t v) {
  unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  WriteExact(b, 2);
}

void DataOutputStream::PutUnit(std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  WriteExact(b, 4);
}

void DataOutputStream::PutInt64(std::int64_t v) {
  // The unsigned form makes the shift plain bit movement: -2 goes out as 0xFFFFFFFF, then
  // 0xFFFFFFFE.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  PutUnit(static_cast<std::uint32_t>(u >> 32));
  PutUnit(static_cast<std::uint32_t>(u));
}

void DataOutputStream::PutBytes(const unsigned char* p, std::size_t n) {
  // The length prefix has 32 bits, and a larger size would be cut to a wrong one. The check runs
  // before anything is written.
  if (n > 0xFFFFFFFFu) throw DBException("value too long for the wire");
  PutUnit(static_cast<std::uint32_t>(n));
  WriteExact(p, n);
}

void DataOutputStream::PutString(std::string_view v) {
  PutBytes(reinterpret_cast<const unsigned char*>(v.data()), v.size());
}

DataOutputStream& DataOutputStream::operator<<(const Password& v) {
  // This plain copy is wiped on leaving the function, also when PutBytes throws.
  ClearPassword clear(v);
  PutBytes(clear.data(), clear.size());
  return *this;
}

DataOutputStream& DataOutputStream::operator<<(const SysTime& v) {
  PutInt64(v.Seconds());
  PutUnit(v.Nanoseconds());
  return *this;
}

DataOutputStream& DataOutputStream::operator<<(const std::set<std::uint32_t>& v) {
  PutUnit(static_cast<std::uint32_t>(v.size()));
  // The set iterates in ascending order, so equal sets give equal bytes.
  for (std::uint32_t u : v) PutUnit(u);
  return *this;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
