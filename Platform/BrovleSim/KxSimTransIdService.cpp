#include "KxSimTransIdService.h"

KxSimTransIdService& KxSimTransIdService::Instance() {
  static KxSimTransIdService* s = new KxSimTransIdService();
  return *s;
}

KxErrorCode KxSimTransIdService::GetUserForAddress(const KxInetAddress& address, KxWString& user) {
  Record("GetUserForAddress " + address.ToString());
  if (KxErrorCode c = Code("GetUserForAddress")) return c;
  user.clear();
  return 0;
}
