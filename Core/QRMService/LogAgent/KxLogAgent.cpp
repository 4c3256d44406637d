#include "KxLogAgent.h"

#include "KxAgentProbe.h"

KxLogAgent::KxLogAgent() { KxAgentProbe::Note("KxLogAgent", "create"); }

KxLogAgent::~KxLogAgent() {
  KxAgentProbe::Note("KxLogAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxLogAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxLogAgent", "setYourself");
}

void KxLogAgent::init() { KxAgentProbe::Note("KxLogAgent", "init"); }

void KxLogAgent::shutdown() { KxAgentProbe::Note("KxLogAgent", "shutdown"); }

void KxLogAgent::log(const KxLogRequest&) {}
