#include "KxStateAgent.h"

#include "KxAgentProbe.h"

KxStateAgent::KxStateAgent() { KxAgentProbe::Note("KxStateAgent", "create"); }

KxStateAgent::~KxStateAgent() {
  KxAgentProbe::Note("KxStateAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxStateAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxStateAgent", "setYourself");
}

void KxStateAgent::init() { KxAgentProbe::Note("KxStateAgent", "init"); }

void KxStateAgent::shutdown() { KxAgentProbe::Note("KxStateAgent", "shutdown"); }
