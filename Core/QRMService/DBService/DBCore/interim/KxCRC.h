#ifndef KXCRC_H
#define KXCRC_H

#include <cstddef>
#include <cstdint>

class KxDevice;

// The standard CRC-32 (IEEE 802.3, the value of zlib's crc32).
class KxCRC {
 public:
  // Over everything the device yields from its current position, read in
  // pieces of at most 1024 bytes until a read yields nothing; 0 when nothing
  // is read. Neither closes nor rewinds the device; the device's own read
  // failures pass through.
  static std::uint32_t Crc32File(KxDevice& device);
  // Continues `crc` (0 to start) over `length` bytes.
  static std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length);
};

#endif
