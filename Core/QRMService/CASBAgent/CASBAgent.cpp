#include "CASBAgent.h"

#include "KxAgentProbe.h"

CASBAgent::CASBAgent() { KxAgentProbe::Note("CASBAgent", "create"); }

CASBAgent::~CASBAgent() {
  KxAgentProbe::Note("CASBAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void CASBAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("CASBAgent", "setYourself");
}

void CASBAgent::init() { KxAgentProbe::Note("CASBAgent", "init"); }

void CASBAgent::shutdown() { KxAgentProbe::Note("CASBAgent", "shutdown"); }

KxHealthDataItem_t CASBAgent::GetAgentHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CLOUD_APP_AGENT_DOWN", m_matchingServiceRunning ? L"false" : L"true"};
}

KxHealthDataItem_t CASBAgent::GetDBDownloadHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CLOUD_APP_DB_DOWNLOAD_FAILED", m_lastDBTriggerSuccess ? L"false" : L"true"};
}

int CASBAgent::LookupWithEmbeddedUrl(const std::string&, const std::string&, KxDisposition&, const std::string&,
                                     const std::string&, KxDisposition&, bool) {
  return 0;
}
