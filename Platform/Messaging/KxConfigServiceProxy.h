#ifndef KXCONFIGSERVICEPROXY_H
#define KXCONFIGSERVICEPROXY_H

#include "KxString.h"

// Where the process's configuration service (the policy server) is, as
// "name:port" or "name". Remote proxies made after a change use the new
// location. Thread-safe.
class KxConfigServiceProxy {
 public:
  static void SetLocation(const KxString& location);
  static KxString GetLocation();
};

#endif
