#include "KxSimTransIdService.h"

KxSimTransIdService& KxSimTransIdService::Instance() {
  static KxSimTransIdService* s = new KxSimTransIdService();
  return *s;
}

KxErrorCode KxSimTransIdService::GetUserForAddress(const KxInetAddress& address, KxWString& user) {
  // Asked for every decision without a user name: the record's text is
  // built in a per-thread buffer.
  thread_local std::string call, text;
  address.ToString(text);
  call.assign("GetUserForAddress ");
  call += text;
  Record(call);
  if (KxErrorCode c = Code("GetUserForAddress")) return c;
  user.clear();
  return 0;
}
