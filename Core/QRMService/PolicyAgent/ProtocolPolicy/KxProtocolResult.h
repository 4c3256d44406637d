#ifndef KXPROTOCOLRESULT_H
#define KXPROTOCOLRESULT_H

#include <cstdint>

#include "KxDisposition.h"

// The decision on a non-HTTP protocol request.
struct KxProtocolResult {
  bool m_logRequested = false;
  std::uint16_t m_cacheTime = 0;
  std::int16_t m_protocolID = 0;
  KxDisposition m_disp;
};

#endif
