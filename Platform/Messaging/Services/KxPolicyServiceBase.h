#ifndef KXPOLICYSERVICEBASE_H
#define KXPOLICYSERVICEBASE_H

#include "KxService.h"

// The policy server's configuration store by path (service
// "KxPolicyService"). Callback keys are paths (a change below the path) and
// "Connection".
class KxPolicyServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxPolicyService"; }
  KxString GetName() override { return GetServiceName(); }

  // 0 and the value, or a non-zero code when the path holds none.
  virtual KxErrorCode GetValue(const KxWString& path, KxWString& value) = 0;
  virtual KxErrorCode SetValue(const KxWString& path, const KxWString& value) = 0;
  virtual KxErrorCode DeleteValue(const KxWString& path) = 0;
  // Removes the path and everything below it.
  virtual KxErrorCode RemoveNode(const KxWString& path) = 0;
};

// Code of a read of a path that holds no value.
constexpr KxErrorCode KX_PS_NO_VALUE = 0x31970010;

#endif
