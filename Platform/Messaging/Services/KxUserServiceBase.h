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
  // Checks a user name and password. The status is 0 when the call itself
  // completed; the credentials are valid only when it is 0 and
  // `authenticated` was set true. `accountName` is the name under which the
  // service knows the account. A caller starts with `authenticated` false:
  // a service may leave it untouched for rejected credentials.
  virtual KxErrorCode AuthenticateUser(const KxWString& user, const KxWString& password, KxWString& accountName,
                                       bool& authenticated) = 0;
};

#endif
