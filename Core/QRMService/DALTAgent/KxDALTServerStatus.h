#ifndef KXDALTSERVERSTATUS_H
#define KXDALTSERVERSTATUS_H

#include <cstdint>

#include "KxDALTBody.h"

// Type 128: tells a partner that the service is up. The reply body is the
// status (0; DALT_SERVER_NO_POLICIES while the policy agent has no policies,
// its first load having failed; else DALT_SERVER_NO_DATABASE while the
// category agent has no master database and answers every lookup without
// it), a reserved word 0
// and, except at header version 0x0400, a further 0 word; the reply's length
// field announces what is sent. A request with a body gets INVALID_REQUEST
// and no reply.
class KxDALTServerStatus : public KxDALTBody {
 public:
  enum DALT_SERVER_STATUS { DALT_SERVER_OK = 0, DALT_SERVER_NO_DATABASE = 1, DALT_SERVER_NO_POLICIES = 2 };

  // DALT_SERVER_NO_POLICIES while the policy agent has none, else
  // DALT_SERVER_NO_DATABASE while the category agent runs without its master
  // database, else DALT_SERVER_OK (also without the agents).
  static std::uint16_t CurrentStatus();

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;

  // The reply shared with type 166 (stage 17 entered on `connection`).
  static int Answer(KxBStream& stream, KxDALTHeader& header, KxDALTConnection* connection);
};

#endif
