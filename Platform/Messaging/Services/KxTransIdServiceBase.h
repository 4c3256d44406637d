#ifndef KXTRANSIDSERVICEBASE_H
#define KXTRANSIDSERVICEBASE_H

#include "KxInetAddress.h"
#include "KxOutsideWait.h"
#include "KxService.h"
#include "KxWString.h"

// Transparent identification (service "KxTransIdService"): who is logged on
// at a source address.
class KxTransIdServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxTransIdService"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 with `user` set to the user's directory path, or left empty when
  // nobody is known at `address`; any other code is a failed query.
  virtual KxErrorCode GetUserForAddress(const KxInetAddress& address, KxWString& user) = 0;

  // GetUserForAddress of `service`; a service outside this process is an
  // outside wait (KxOutsideWait): a thread that may not wait hands the
  // request on or, refused, gets a failed query without asking.
  static KxErrorCode UserForAddress(KxTransIdServiceBase& service, const KxInetAddress& address, KxWString& user) {
    constexpr KxErrorCode kNotAsked = KxErrorCode{0x97} << 16;
    if (!service.IsLocal() && !KxOutsideWait::Allowed("transaction-id service")) return kNotAsked;
    return service.GetUserForAddress(address, user);
  }
};

#endif
