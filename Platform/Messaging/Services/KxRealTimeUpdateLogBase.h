#ifndef KXREALTIMEUPDATELOGBASE_H
#define KXREALTIMEUPDATELOGBASE_H

#include <cstdint>
#include <list>

#include "KxService.h"

// One real-time update applied on a server.
struct RTULogRecord_wt {
  enum UpdateType_wt : std::int32_t { DB_UPDATE = 0, SECURITY_UPDATE = 1 };
  UpdateType_wt updateType = DB_UPDATE;
  KxWString version;
  std::uint32_t eventId = 0;
  std::uint32_t reasonId = 0;
  KxWString event;
  KxWString reason;
  std::uint32_t timeStamp = 0;
};

// Records the real-time updates applied by each server (service
// "KxRealTimeUpdateLog").
class KxRealTimeUpdateLogBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxRealTimeUpdateLog"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode LogRTU(const KxWString& serverId, const std::list<RTULogRecord_wt>& records) = 0;
};

#endif
