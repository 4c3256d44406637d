#ifndef KXMUXCONFIGURATIONBASE_H
#define KXMUXCONFIGURATIONBASE_H

#include <cstdint>

#include "KxService.h"

// Where the log multiplexer accepts log records.
struct LSPProviderConfig_wt {
  KxWString ipAddress;
  uint16_t port = 0;
};

// A filtering service's report to the multiplexer: 0 while it sends its log
// records to the multiplexer, 1 while it does not.
struct FsToMuxStatusConfig_wt {
  KxWString server;  // the filtering service's unique id
  uint16_t statusCode = 1;
};

// The configuration service's multiplexer accessor (service
// "KxMUXConfiguration"); changes are announced under "/MUX".
class KxMUXConfigurationBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxMUXConfiguration"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and `config` filled, or an error code with `config` untouched.
  virtual int GetLSPProviderConfig(LSPProviderConfig_wt& config) = 0;
  // 0 when the status was stored.
  virtual int SetFsToMuxStatusConfig(const FsToMuxStatusConfig_wt& status) = 0;
};

#endif
