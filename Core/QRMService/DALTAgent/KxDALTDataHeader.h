#ifndef KXDALTDATAHEADER_H
#define KXDALTDATAHEADER_H

#include <cstdint>

#include "KxDataHeader.h"

// The 32-byte head of one protocol trace record, host byte order: time stamp
// (0-15, whole seconds in the first 8 bytes), messageSize (16), reserved
// (20), direction (24: 0 received, else sent), reserved (28). The message
// bytes follow it.
struct KxDALTDataHeader : KxDataHeader {
  std::int32_t direction = 0;
  std::uint32_t reserved2 = 0;

  static constexpr unsigned long kSize = 32;
  static constexpr unsigned long kMessageSizeOffset = 16;
  static constexpr unsigned long kDirectionOffset = 24;
};

static_assert(sizeof(KxDALTDataHeader) == KxDALTDataHeader::kSize, "protocol trace record header is 32 bytes");

#endif
