#ifndef KXSIMUSERSERVICE_H
#define KXSIMUSERSERVICE_H

#include "KxUserServiceBase.h"
// After the interface: the template reads its names.
#include "KxSimService.h"

// "users": { "<directory path>": { "fullName": "...", "loginName": "..." } }.
// A path that is not listed answers KX_SIM_NOT_FOUND with empty names; a
// code scripted for "KxUserService.GetUserFullAndLoginName" answers first.
class KxSimUserService : public KxSimService<KxUserServiceBase> {
 public:
  static KxSimUserService& Instance();
  KxErrorCode GetUserFullAndLoginName(const KxWString& userPath, KxWString& fullName,
                                      KxWString& loginName) override;
};

#endif
