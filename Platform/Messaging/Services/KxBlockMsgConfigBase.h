#ifndef KXBLOCKMSGCONFIGBASE_H
#define KXBLOCKMSGCONFIGBASE_H

#include "KxService.h"

// The block-message settings of web requests.
struct HttpBlockMsgConfig_wt {
  bool ftpUseDefault = true;
  bool gopherUseDefault = true;
  bool httpUseDefault = true;
  KxWString ftpUrl;
  KxWString gopherUrl;
  KxWString httpUrl;
  bool tolmerinLinkEnabled = false;
};

// The configuration service's block-message accessor (service
// "KxBlockMsgConfig"); changes are announced under
// "/QRMServer/Global/BlockMessages/HTTP/".
class KxBlockMsgConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxBlockMsgConfig"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code.
  virtual KxErrorCode GetHttpBlockMsgConfig(HttpBlockMsgConfig_wt& config) = 0;
};

#endif
