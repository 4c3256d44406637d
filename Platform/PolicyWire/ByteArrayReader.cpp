/*
 * Hands out the vector's bytes in order, keeping its place in m_offset between calls.
 */
#include "ByteArrayReader.h"

#include <algorithm>
#include <cstring>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

std::size_t ByteArrayReader::Read(unsigned char* first, unsigned char* last) {
  // With 3 bytes left and 8 asked for, 3 are moved and the next call returns 0.
  std::size_t n = std::min<std::size_t>(last - first, m_bytes.size() - m_offset);
  if (n) std::memcpy(first, m_bytes.data() + m_offset, n);
  m_offset += n;
  return n;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
