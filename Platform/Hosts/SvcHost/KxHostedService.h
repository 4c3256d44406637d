#ifndef KXHOSTEDSERVICE_H
#define KXHOSTEDSERVICE_H

#include <string>

#include "KxErrorCode.h"

// The frame operations the host drives on the service it runs. Open starts
// the service (it runs its Init), Close stops it (it runs its Shutdown).
// Each returns 0 on success; any of them may also throw.
class KxHostedService {
 public:
  virtual ~KxHostedService() = default;
  virtual std::string GetName() = 0;
  virtual KxErrorCode Install() = 0;
  virtual KxErrorCode Open() = 0;
  virtual KxErrorCode Close() = 0;
};

#endif
