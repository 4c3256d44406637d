#ifndef KXUSERSERVICEBASE_H
#define KXUSERSERVICEBASE_H

#include "KxService.h"

// The policy server's user service (service "KxUserService").
class KxUserServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxUserService"; }
  KxString GetName() override { return GetServiceName(); }
  // The full name and the login name of the user at a directory path; 0 on
  // success, else the service's error code (the outputs are then unspecified).
  virtual KxErrorCode GetUserFullAndLoginName(const KxWString& userPath, KxWString& fullName,
                                              KxWString& loginName) = 0;
};

#endif
