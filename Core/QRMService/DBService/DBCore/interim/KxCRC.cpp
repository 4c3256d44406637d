/*
 * Computes zlib's crc32 over memory or over a device, feeding each piece's result into the next.
 */
#include "KxCRC.h"

#include <zlib.h>

#include "KxDevice.h"

std::uint32_t KxCRC::Crc32(std::uint32_t crc, const void* data, std::size_t length) {
  const Bytef* p = static_cast<const Bytef*>(data);
  while (length > 0) {
    // zlib takes the length as a uInt, so longer input is fed in pieces of 1 GiB.
    uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, piece));
    p += piece;
    length -= piece;
  }
  return crc;
}

std::uint32_t KxCRC::Crc32File(KxDevice& device) {
  char buffer[1024];
  std::uint32_t crc = 0;
  for (;;) {
    ssize_t n = device.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    crc = Crc32(crc, buffer, static_cast<std::size_t>(n));
  }
  return crc;
}
