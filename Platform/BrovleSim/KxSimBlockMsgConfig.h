#ifndef KXSIMBLOCKMSGCONFIG_H
#define KXSIMBLOCKMSGCONFIG_H

#include "KxBlockMsgConfigBase.h"
// After the service interface: the simulator template needs it.
#include "KxSimService.h"

// "blockMessages": {"ftpUseDefault", "gopherUseDefault", "httpUseDefault",
// "ftpUrl", "gopherUrl", "httpUrl", "tolmerinLinkEnabled"}; without the
// section: built-in pages, no URLs, link off, code 0.
class KxSimBlockMsgConfig : public KxSimService<KxBlockMsgConfigBase> {
 public:
  static KxSimBlockMsgConfig& Instance();
  KxErrorCode GetHttpBlockMsgConfig(HttpBlockMsgConfig_wt& config) override;
};

#endif
