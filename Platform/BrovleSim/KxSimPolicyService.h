#ifndef KXSIMPOLICYSERVICE_H
#define KXSIMPOLICYSERVICE_H

#include "KxPolicyServiceBase.h"
#include "KxSimService.h"

// The simulated configuration store: the store's "config" section, path to
// text. A write or removal runs the callbacks registered under every key
// that is a prefix of the changed path.
class KxSimPolicyService : public KxSimService<KxPolicyServiceBase> {
 public:
  static KxSimPolicyService& Instance();
  KxErrorCode GetValue(const KxWString& path, KxWString& value) override;
  KxErrorCode SetValue(const KxWString& path, const KxWString& value) override;
  KxErrorCode DeleteValue(const KxWString& path) override;
  KxErrorCode RemoveNode(const KxWString& path) override;

 private:
  void Changed(const KxWString& path);
};

#endif
