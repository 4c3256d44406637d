/*
 * Answers the block page settings from the store's "blockMessages" section. The call is recorded
 * first, and a scripted code returns before the caller's structure is touched.
 */
#include "KxSimBlockMsgConfig.h"

KxSimBlockMsgConfig& KxSimBlockMsgConfig::Instance() {
  static KxSimBlockMsgConfig* s = new KxSimBlockMsgConfig();
  return *s;
}

KxErrorCode KxSimBlockMsgConfig::GetHttpBlockMsgConfig(HttpBlockMsgConfig_wt& config) {
  Record("GetHttpBlockMsgConfig");
  if (KxErrorCode c = Code("GetHttpBlockMsgConfig")) return c;
  config = HttpBlockMsgConfig_wt();
  Json::Value s = KxBrovleSimStore::Instance().Section("blockMessages");
  if (!s.isObject()) return 0;
  // A missing key or a value of the wrong type gives the fallback. The section is a local copy, so
  // looking up absent keys does not change the store.
  auto flag = [&](const char* key, bool fallback) { return s[key].isBool() ? s[key].asBool() : fallback; };
  auto text = [&](const char* key) { return s[key].isString() ? makeWideString(s[key].asString()) : KxWString(); };
  config.ftpUseDefault = flag("ftpUseDefault", true);
  config.gopherUseDefault = flag("gopherUseDefault", true);
  config.httpUseDefault = flag("httpUseDefault", true);
  config.ftpUrl = text("ftpUrl");
  config.gopherUrl = text("gopherUrl");
  config.httpUrl = text("httpUrl");
  config.tolmerinLinkEnabled = flag("tolmerinLinkEnabled", false);
  return 0;
}
