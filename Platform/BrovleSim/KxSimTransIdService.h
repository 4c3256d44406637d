#ifndef KXSIMTRANSIDSERVICE_H
#define KXSIMTRANSIDSERVICE_H

#include "KxTransIdServiceBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// Knows no user at any address (code 0, or the scripted code).
class KxSimTransIdService : public KxSimService<KxTransIdServiceBase> {
 public:
  static KxSimTransIdService& Instance();
  KxErrorCode GetUserForAddress(const KxInetAddress& address, KxWString& user) override;
};

#endif
