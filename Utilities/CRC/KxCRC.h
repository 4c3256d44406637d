#ifndef KXCRC_H
#define KXCRC_H

#include <cstddef>
#include <cstdint>

class KxDevice;

// The standard CRC-32 (IEEE 802.3, zlib, PNG: reflected polynomial
// 0xEDB88320, register preset to all ones, result complemented), computed by
// zlib. Stateless; safe from any thread.
class KxCRC {
 public:
  virtual ~KxCRC() = default;

  // CRC-32 of `length` bytes (0 for none).
  static uint32_t Crc32Buffer(const void* bytes, size_t length);
  // Continues `previous` (a Crc32Buffer or Crc32Append value, 0 to start)
  // over further bytes; a length of 0 gives `previous` back.
  static uint32_t Crc32Append(const void* bytes, size_t length, uint32_t previous);
  // CRC-32 of everything the device yields from its current position, read
  // 1024 bytes at a time until Read gives 0 or less; 0 when nothing is read.
  // The device is not rewound; what its Read throws passes through.
  static uint32_t Crc32File(KxDevice& device);
};

#endif
