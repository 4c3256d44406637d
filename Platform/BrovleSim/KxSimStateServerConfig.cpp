/*
 * Reads the state server's settings afresh from the store on each call, after recording it and
 * giving a scripted code the first say. Fields that are missing or of the wrong type get defaults.
 */
#include "KxSimStateServerConfig.h"

#include "KxSimConfigServices.h"

KxSimStateServerConfig& KxSimStateServerConfig::Instance() {
  static KxSimStateServerConfig* s = new KxSimStateServerConfig();
  return *s;
}

int KxSimStateServerConfig::GetStateServerConfig(StateServerConfig_wt& config) {
  Record("GetStateServerConfig");
  if (KxErrorCode c = Code("GetStateServerConfig")) return static_cast<int>(c);
  Json::Value s = KxBrovleSimStore::Instance().Section("stateServer");
  if (!s.isObject()) return static_cast<int>(KX_SIM_NOT_FOUND);
  config.server = s["server"].isString() ? makeWideString(s["server"].asString()) : KxWString();
  // Checked before narrowing: 70000 would wrap to 4464 in 16 bits, so it gives 0 instead.
  config.port = s["port"].isUInt() && s["port"].asUInt() <= 0xFFFF ? static_cast<uint16_t>(s["port"].asUInt()) : 0;
  config.resolveSourceHostname = s["resolveSourceHostname"].isBool() && s["resolveSourceHostname"].asBool();
  config.useStateServer = s["useStateServer"].isBool() && s["useStateServer"].asBool();
  return 0;
}
