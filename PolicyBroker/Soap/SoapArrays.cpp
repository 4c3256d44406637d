/*
 * Copies bytes out of request payloads and into answer payloads. The reader advances an offset and
 * returns 0 at the end. The writer tracks reserved bytes in m_Size while the array's __size counts
 * the used ones.
 */
#include <climits>
#include <cstring>
#include <stdexcept>

#include "SoapArrayReader.h"
#include "SoapArrayWriter.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

std::size_t SoapArrayReader::Read(unsigned char* first, unsigned char* last) {
  if (!m_pArray->__ptr || m_pArray->__size <= m_Offset) return 0;
  const std::size_t left = static_cast<std::size_t>(m_pArray->__size - m_Offset);
  const std::size_t asked = static_cast<std::size_t>(last - first);
  const std::size_t n = asked < left ? asked : left;
  std::memcpy(first, m_pArray->__ptr + m_Offset, n);
  m_Offset += static_cast<int>(n);
  return n;
}

std::size_t SoapArrayWriter::Write(const unsigned char* first, const unsigned char* last) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n == 0) return 0;
  const long long used = m_pArray->__size;
  const long long free = static_cast<long long>(m_Size) - used;
  if (static_cast<long long>(n) > free) {
    // Rounds the shortfall up to whole blocks: with 512 reserved, 500 used and 100 to write, 12
    // are free, 88 are lacking and grow is 512.
    const long long grow = (static_cast<long long>(n) - free + 511) / 512 * 512;
    if (static_cast<long long>(m_Size) + grow >= INT_MAX) throw std::length_error("answer too large");
    m_pArray->reserve(static_cast<int>(m_Size + grow));
    m_Size += static_cast<int>(grow);
  }
  std::memcpy(m_pArray->__ptr + used, first, n);
  m_pArray->__size += static_cast<int>(n);
  return n;
}

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr
