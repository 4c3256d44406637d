#ifndef KXINDEXTYPES_H
#define KXINDEXTYPES_H

#include <cstdint>

// Key of the IPv4-range index: first and last address, inclusive, as
// numbers. Sorted by startIP alone.
struct IPRangeIndexKey_t {
  std::uint32_t startIP;
  std::uint32_t endIP;
};

// Key of the IPv6 index: the 16 address bytes in network order, compared
// byte by byte as unsigned values.
struct IPv6IndexKey_t {
  std::uint32_t data[4];
};

// Value of the hostname index, nine packed bytes. Handed to AddToIndex with
// both offsets in big-endian byte order; searches return host-order numbers.
#pragma pack(push, 1)
struct HostnameIndexValue_t {
  std::uint32_t hostOffset;
  std::uint32_t siteOffset;
  std::uint8_t type;
};
#pragma pack(pop)
static_assert(sizeof(HostnameIndexValue_t) == 9, "hostname index values are 9 bytes");

#endif
