/*
 * Each Put converts the value from host order and copies it out, and each Get does the reverse, so
 * 0x0102 becomes the bytes 01 02 on any host.
 */
#ifndef KXENDIAN_H
#define KXENDIAN_H

#include <endian.h>

#include <cstdint>
#include <cstring>

// Big-endian (network order) packing of integers into byte buffers.
namespace kx_endian {

// Copying with memcpy lets p have any alignment; the caller provides room for two bytes.
inline void Put16(char* p, std::uint16_t v) {
  v = htobe16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Put32(char* p, std::uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, sizeof v);
}
inline void Put64(char* p, std::uint64_t v) {
  v = htobe64(v);
  std::memcpy(p, &v, sizeof v);
}
inline std::uint16_t Get16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return be16toh(v);
}
inline std::uint32_t Get32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return be32toh(v);
}
inline std::uint64_t Get64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return be64toh(v);
}

}  // namespace kx_endian

#endif
