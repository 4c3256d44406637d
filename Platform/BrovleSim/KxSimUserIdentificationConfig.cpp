/*
 * Holds one configuration record under m_simMutex and hands out copies of it. A scripted nonzero
 * code keeps GetSelectiveAuthConfig from touching the caller's record.
 */
#include "KxSimUserIdentificationConfig.h"

#include "KxTypedData.h"

KxSimUserIdentificationConfig& KxSimUserIdentificationConfig::Instance() {
  static KxSimUserIdentificationConfig* s = new KxSimUserIdentificationConfig();
  return *s;
}

KxErrorCode KxSimUserIdentificationConfig::GetSelectiveAuthConfig(SelectiveAuthConfig_wt& config) {
  Record("GetSelectiveAuthConfig");
  const KxErrorCode code = Code("GetSelectiveAuthConfig");
  if (code != 0) return code;
  std::lock_guard<std::mutex> g(m_simMutex);
  config = m_config;
  return 0;
}

void KxSimUserIdentificationConfig::SetConfig(const SelectiveAuthConfig_wt& config) {
  std::lock_guard<std::mutex> g(m_simMutex);
  m_config = config;
}

KxErrorCode KxSimUserIdentificationConfig::FireSelectiveAuth() {
  // The record is encoded under the lock and the callbacks run after its release. m_simMutex is
  // not recursive, so a callback that calls GetSelectiveAuthConfig would otherwise deadlock.
  KxTypedData data;
  {
    std::lock_guard<std::mutex> g(m_simMutex);
    data.Encode(m_config);
  }
  return FireCallback(L"SelectiveAuth", &data);
}

void KxSimUserIdentificationConfig::Reset() {
  KxSimService<KxUserIdentificationConfigBase>::Reset();
  std::lock_guard<std::mutex> g(m_simMutex);
  m_config = SelectiveAuthConfig_wt();
}
