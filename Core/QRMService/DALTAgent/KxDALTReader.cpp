/*
 * Walks a message with one cursor: the typed reads, text and skip all go through Take, which
 * checks the bounds before it moves the position.
 */
#include "KxDALTReader.h"

#include <stdexcept>

#include "KxEndian.h"

KxDALTReader::KxDALTReader(const char* data, std::size_t size, std::size_t offset)
    : m_data(data), m_size(size), m_pos(offset) {}

const char* KxDALTReader::Take(std::size_t bytes) {
  // Subtracting from m_size avoids the overflow that m_pos + bytes could have. With size 10 and
  // position 8, 2 bytes pass and 3 throw.
  if (m_pos > m_size || bytes > m_size - m_pos) {
    throw std::out_of_range("traced message ends at " + std::to_string(m_size) + " bytes; a field needs " +
                            std::to_string(bytes) + " at " + std::to_string(m_pos));
  }
  const char* p = m_data + m_pos;
  m_pos += bytes;
  return p;
}

std::uint8_t KxDALTReader::u8() { return static_cast<std::uint8_t>(*Take(1)); }

std::uint16_t KxDALTReader::u16() { return kx_endian::Get16(Take(2)); }

std::uint32_t KxDALTReader::u32() { return kx_endian::Get32(Take(4)); }

std::uint64_t KxDALTReader::u64() { return kx_endian::Get64(Take(8)); }

std::string KxDALTReader::text(bool padded) {
  std::uint16_t length = u16();
  const char* p = Take(length);
  std::string result(p, length);
  if (padded && (length & 1)) skip(1);
  return result;
}

void KxDALTReader::skip(std::size_t bytes) { Take(bytes); }
