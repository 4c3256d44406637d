#ifndef KXDALTREMOTEFILTERINGSERVERSTATUS_H
#define KXDALTREMOTEFILTERINGSERVERSTATUS_H

#include "KxDALTBody.h"

// Type 166, the status request of remote filtering servers: answered
// exactly as type 128.
class KxDALTRemoteFilteringServerStatus : public KxDALTBody {
 public:
  enum DALT_REMOTE_FILTERING_SERVER_STATUS { DALT_SERVER_OK = 0 };

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
