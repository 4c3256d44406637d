#include "KxQuotaAgent.h"

#include "KxAgentProbe.h"

KxQuotaAgent::KxQuotaAgent(bool runAsUnitTest) : m_runAsUnitTest(runAsUnitTest) { KxAgentProbe::Note("KxQuotaAgent", "create"); }

KxQuotaAgent::~KxQuotaAgent() {
  KxAgentProbe::Note("KxQuotaAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxQuotaAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxQuotaAgent", "setYourself");
}

void KxQuotaAgent::init() { KxAgentProbe::Note("KxQuotaAgent", "init"); }

void KxQuotaAgent::shutdown() { KxAgentProbe::Note("KxQuotaAgent", "shutdown"); }
