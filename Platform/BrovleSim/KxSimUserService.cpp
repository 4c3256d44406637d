/*
 * Answers user lookups and password checks from the store's "users" and "credentials" sections.
 * Both operations clear their text outputs before asking for a scripted code, so a scripted
 * failure returns no stale names. AuthenticateUser also logs the pair it received under
 * m_authLock, which guards the leave flag as well.
 */
#include "KxSimUserService.h"

#include "KxSimConfigServices.h"

KxSimUserService& KxSimUserService::Instance() {
  static KxSimUserService* s = new KxSimUserService();
  return *s;
}

KxErrorCode KxSimUserService::GetUserFullAndLoginName(const KxWString& userPath, KxWString& fullName,
                                                      KxWString& loginName) {
  Record("GetUserFullAndLoginName " + makeString(userPath));
  fullName.clear();
  loginName.clear();
  if (KxErrorCode c = Code("GetUserFullAndLoginName")) return c;
  const Json::Value users = KxBrovleSimStore::Instance().Section("users");
  // `users` is const, so looking up a missing path yields a null value instead of inserting one.
  // Both branches are references, and `user` stays valid as long as `users` does.
  const Json::Value& user = users.isObject() ? users[makeString(userPath)] : Json::Value::nullSingleton();
  if (!user.isObject()) return KX_SIM_NOT_FOUND;
  if (user["fullName"].isString()) fullName = makeWideString(user["fullName"].asString());
  if (user["loginName"].isString()) loginName = makeWideString(user["loginName"].asString());
  return 0;
}

KxErrorCode KxSimUserService::AuthenticateUser(const KxWString& user, const KxWString& password,
                                               KxWString& accountName, bool& authenticated) {
  // The password stays out of the call list, which tests print.
  Record("AuthenticateUser " + makeString(user));
  bool leaveFlag = false;
  {
    // Logs the pair and reads the flag in one step, before the scripted code is asked, so
    // AuthenticateCalls counts scripted failures too.
    std::lock_guard<std::mutex> g(m_authLock);
    m_received.emplace_back(user, password);
    leaveFlag = m_leaveFlag;
  }
  accountName.clear();
  if (KxErrorCode c = Code("AuthenticateUser")) return c;
  KxErrorCode status = 0;
  bool flag = false;
  const Json::Value rows = KxBrovleSimStore::Instance().Section("credentials");
  if (rows.isArray()) {
    for (const Json::Value& row : rows) {
      // User and password must both match exactly; the first matching row wins and later
      // duplicates are ignored.
      if (!row.isObject() || makeWideString(row["user"].asString()) != user ||
          makeWideString(row["password"].asString()) != password) {
        continue;
      }
      status = row["status"].isUInt() ? row["status"].asUInt() : 0;
      accountName = makeWideString(row["name"].asString());
      flag = row["flag"].isBool() && row["flag"].asBool();
      break;
    }
  }
  // Comes after the table lookup, so a matching row still supplies accountName, but its status is
  // replaced by 0.
  if (leaveFlag) return 0;
  // With a nonzero status the caller's flag keeps its old value.
  if (status == 0) authenticated = flag;
  return status;
}

void KxSimUserService::SetLeaveFlag(bool on) {
  std::lock_guard<std::mutex> g(m_authLock);
  m_leaveFlag = on;
}

std::vector<std::pair<KxWString, KxWString>> KxSimUserService::Received() {
  std::lock_guard<std::mutex> g(m_authLock);
  return m_received;
}

int KxSimUserService::AuthenticateCalls() {
  std::lock_guard<std::mutex> g(m_authLock);
  return static_cast<int>(m_received.size());
}

void KxSimUserService::Reset() {
  KxSimService<KxUserServiceBase>::Reset();
  std::lock_guard<std::mutex> g(m_authLock);
  m_received.clear();
  m_leaveFlag = false;
}
