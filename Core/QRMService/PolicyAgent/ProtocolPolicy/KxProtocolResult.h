#ifndef KXPROTOCOLRESULT_H
#define KXPROTOCOLRESULT_H

#include <cstdint>

#include "KxBasicTypes.h"
#include "KxDisposition.h"

// The decision on a non-HTTP protocol request: a plain value filled in
// place by the protocol policy and the protocol lookup.
struct KxProtocolResult {
  bool m_logRequested = false;
  // Seconds the partner may reuse the decision (0..899; 0: not at all).
  KxUInt16 m_cacheTime = 0;
  // Protocol id of the rule that decided, 0 when none did.
  KxInt16 m_protocolID = 0;
  KxDisposition m_disp;

  void SetLogRequested(bool on) { m_logRequested = on; }
  bool GetLogRequested() const { return m_logRequested; }
  void SetCacheTime(KxUInt16 seconds) { m_cacheTime = seconds; }
  KxUInt16 GetCacheTime() const { return m_cacheTime; }
  void SetProtocolID(KxInt16 id) { m_protocolID = id; }
  KxInt16 GetProtocolID() const { return m_protocolID; }
  KxDisposition& GetDisposition() { return m_disp; }
  const KxDisposition& GetDisposition() const { return m_disp; }
};

#endif
