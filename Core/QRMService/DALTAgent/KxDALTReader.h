#ifndef KXDALTREADER_H
#define KXDALTREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

// Reads big-endian fields of one traced protocol message, never past its
// `size` bytes: a field that would reach past them throws
// std::out_of_range. The bytes are not owned and must outlive the reader.
class KxDALTReader {
 public:
  // Starts reading at `offset`.
  KxDALTReader(const char* data, std::size_t size, std::size_t offset);

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  // A u16 length, then that many bytes; when `padded` and the length is
  // odd, one pad byte after them is skipped.
  std::string text(bool padded = false);
  void skip(std::size_t bytes);
  std::size_t position() const { return m_pos; }

 private:
  const char* Take(std::size_t bytes);

  const char* m_data;
  std::size_t m_size;
  std::size_t m_pos;
};

#endif
