#include "KxCatEngineAgent.h"

#include "KxAgentProbe.h"

KxCatEngineAgent::KxCatEngineAgent() { KxAgentProbe::Note("KxCatEngineAgent", "create"); }

KxCatEngineAgent::~KxCatEngineAgent() {
  KxAgentProbe::Note("KxCatEngineAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxCatEngineAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxCatEngineAgent", "setYourself");
}

void KxCatEngineAgent::init() { KxAgentProbe::Note("KxCatEngineAgent", "init"); }

void KxCatEngineAgent::shutdown() { KxAgentProbe::Note("KxCatEngineAgent", "shutdown"); }

KxHealthDataItem_t KxCatEngineAgent::GetHealthData() const {
  return KxHealthDataItem_t{L"HEALTH_CAT_ENGINE_DOWN", m_catEngineDeclaringDown ? L"true" : L"false"};
}

void KxCatEngineAgent::CatEngineLookup(const KxUrl&, const KxInetAddress&, std::vector<cKXCategory>&) {}
