#ifndef KXDATABASECONFIGURATIONBASE_H
#define KXDATABASECONFIGURATIONBASE_H

#include <cstdint>

#include "KxService.h"

struct KxDatabaseDate_wt {
  std::uint16_t year = 0, month = 0, day = 0;
};

// The master database in service on one server.
struct KxDatabaseInfo_wt {
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  KxDatabaseDate_wt dbDate;
};

// Keeps one database record per server id (service
// "KxDatabaseConfiguration"). A read returns the record last written.
class KxDatabaseConfigurationBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxDatabaseConfiguration"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode GetDatabaseInfo(const KxWString& uid, KxDatabaseInfo_wt& info) = 0;
  virtual KxErrorCode SetDatabaseInfo(const KxWString& uid, const KxDatabaseInfo_wt& info) = 0;
};

#endif
