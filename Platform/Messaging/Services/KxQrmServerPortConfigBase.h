/*
 * Declares how the ports of one filtering server, named by its unique id, are handed over: as one
 * list of typed entries in a single call.
 */
#ifndef KXQRMSERVERPORTCONFIGBASE_H
#define KXQRMSERVERPORTCONFIGBASE_H

#include <cstdint>
#include <vector>

#include "KxService.h"

struct KxQrmServerPortInfo_wt {
  enum KxEnumPortType { DIAG = 0, DALT = 1, HTTP = 2 };
  KxEnumPortType m_portType = DIAG;
  uint16_t m_port = 0;
  // Type and port must both match; this also lets whole vectors be compared with ==, where order
  // counts.
  bool operator==(const KxQrmServerPortInfo_wt& o) const { return m_portType == o.m_portType && m_port == o.m_port; }
};

// The ports each filtering server listens on (service "KxQrmServerPortConfig").
class KxQrmServerPortConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxQrmServerPortConfig"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode SetServerPorts(const KxWString& uid, const std::vector<KxQrmServerPortInfo_wt>& ports) = 0;
};

#endif
