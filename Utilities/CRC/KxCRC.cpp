/*
 * Computes CRC-32 through zlib. Crc32Append does the work: the buffer form starts it at 0, and the
 * file form feeds it block after block, each result starting the next.
 */
#include "KxCRC.h"

#include <zlib.h>

#include "KxDevice.h"

uint32_t KxCRC::Crc32Buffer(const void* bytes, size_t length) { return Crc32Append(bytes, length, 0); }

uint32_t KxCRC::Crc32Append(const void* bytes, size_t length, uint32_t previous) {
  const Bytef* p = static_cast<const Bytef*>(bytes);
  uLong crc = previous;
  while (length > 0) {  // zlib takes the length as uInt
    // A length of 0x50000000 goes as two pieces, 0x40000000 and 0x10000000.
    uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = ::crc32(crc, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t KxCRC::Crc32File(KxDevice& device) {
  char buffer[1024];
  uint32_t crc = 0;
  for (;;) {
    ssize_t n = device.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    crc = Crc32Append(buffer, static_cast<size_t>(n), crc);
  }
  return crc;
}
