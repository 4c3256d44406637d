#ifndef KXQRMCONFIGURATIONBASE_H
#define KXQRMCONFIGURATIONBASE_H

#include "KxService.h"

// What the policy server knows of one filtering server.
struct KxQRMInfo_wt {
  KxWString version;
  KxWString os;
  KxWString osCode;
  KxWString platform;
  KxWString timeLocale;
};

// Per-server configuration (service "KxQRMConfiguration").
class KxQRMConfigurationBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxQRMConfiguration"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode GetQRMInfo(const KxWString& uid, KxQRMInfo_wt& info) = 0;
  // Replaces the record of `uid`; 0 or an error code.
  virtual KxErrorCode SetQRMInfo(const KxWString& uid, const KxQRMInfo_wt& info) = 0;
};

#endif
