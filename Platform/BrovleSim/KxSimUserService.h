#ifndef KXSIMUSERSERVICE_H
#define KXSIMUSERSERVICE_H

#include <mutex>
#include <utility>
#include <vector>

#include "KxUserServiceBase.h"
// After the interface: the template reads its names.
#include "KxSimService.h"

// "users": { "<directory path>": { "fullName": "...", "loginName": "..." } }.
// A path that is not listed answers KX_SIM_NOT_FOUND with empty names; a
// code scripted for "KxUserService.GetUserFullAndLoginName" answers first.
//
// "credentials": [ { "user": "...", "password": "...", "status": 0,
// "name": "<account name>", "flag": true } ]: AuthenticateUser answers the
// row of exactly that pair (status, name, and the flag when the status is
// 0); a pair not listed is rejected (status 0, flag false, empty name). A
// code scripted for "KxUserService.AuthenticateUser" answers first.
class KxSimUserService : public KxSimService<KxUserServiceBase> {
 public:
  static KxSimUserService& Instance();
  KxErrorCode GetUserFullAndLoginName(const KxWString& userPath, KxWString& fullName,
                                      KxWString& loginName) override;
  KxErrorCode AuthenticateUser(const KxWString& user, const KxWString& password, KxWString& accountName,
                               bool& authenticated) override;

  // On: AuthenticateUser answers status 0 (or the scripted code) and leaves
  // the flag as it came, whatever the table says.
  void SetLeaveFlag(bool on);
  // The exact (user, password) pairs AuthenticateUser received, in order.
  std::vector<std::pair<KxWString, KxWString>> Received();
  int AuthenticateCalls();
  void Reset() override;

 private:
  std::mutex m_authLock;
  std::vector<std::pair<KxWString, KxWString>> m_received;
  bool m_leaveFlag = false;
};

#endif
