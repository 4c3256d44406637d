#ifndef KXCONFIGSERVICEBASE_H
#define KXCONFIGSERVICEBASE_H

#include "KxCallback.h"
#include "KxRawData.h"
#include "KxService.h"

// A change callback of one configuration path: registered with
// RegisterCallback(path, callback), run on a messaging-framework thread
// whenever the value at the path changes.
class KxConfigCallback : public KxCallback {};

// The configuration service (service "KxConfigService"): values by path,
// change callbacks by path (RegisterCallback / DeregisterCallback with the
// path as key) and a connection monitor under "Connection".
class KxConfigServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxConfigService"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and the value at `path` as a raw block (a text value is one wide
  // string in the messaging framework's form), or an error code.
  virtual KxErrorCode GetValue(const KxWString& path, KxRawData& value) = 0;
};

#endif
