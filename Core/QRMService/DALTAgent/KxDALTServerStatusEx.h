#ifndef KXDALTSERVERSTATUSEX_H
#define KXDALTSERVERSTATUSEX_H

#include "KxDALTBody.h"

// Type 141: the status (as type 128's: DALT_SERVER_NO_DATABASE while the
// service has no master database) with the times (seconds since 1970) of the last
// successful master database download and of the last attempt, as the
// category agent's transfer record holds them (0 and 0 without an agent).
// A request with a body gets INVALID_REQUEST and no reply.
class KxDALTServerStatusEx : public KxDALTBody {
 public:
  enum DALT_SERVER_STATUS { DALT_SERVER_OK = 0, DALT_SERVER_NO_DATABASE = 1 };

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
