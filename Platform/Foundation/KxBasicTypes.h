#ifndef KXBASICTYPES_H
#define KXBASICTYPES_H

#include <cstdint>

// Fixed-width names used by records shared with peers.
typedef std::uint8_t KxByte;
typedef std::int16_t KxInt16;
typedef std::uint16_t KxUInt16;
typedef std::int32_t KxInt32;

#endif
