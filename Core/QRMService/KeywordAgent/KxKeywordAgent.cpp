#include "KxKeywordAgent.h"

#include "KxAgentProbe.h"

KxKeywordAgent::KxKeywordAgent() { KxAgentProbe::Note("KxKeywordAgent", "create"); }

KxKeywordAgent::~KxKeywordAgent() {
  KxAgentProbe::Note("KxKeywordAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxKeywordAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxKeywordAgent", "setYourself");
}

void KxKeywordAgent::init() { KxAgentProbe::Note("KxKeywordAgent", "init"); }

void KxKeywordAgent::shutdown() { KxAgentProbe::Note("KxKeywordAgent", "shutdown"); }
