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
  const Json::Value& user = users.isObject() ? users[makeString(userPath)] : Json::Value::nullSingleton();
  if (!user.isObject()) return KX_SIM_NOT_FOUND;
  if (user["fullName"].isString()) fullName = makeWideString(user["fullName"].asString());
  if (user["loginName"].isString()) loginName = makeWideString(user["loginName"].asString());
  return 0;
}
