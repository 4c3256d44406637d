#include "KxRoleAgent.h"

#include "KxAgentProbe.h"

KxRoleAgent::KxRoleAgent() { KxAgentProbe::Note("KxRoleAgent", "create"); }

KxRoleAgent::~KxRoleAgent() {
  KxAgentProbe::Note("KxRoleAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxRoleAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxRoleAgent", "setYourself");
}

void KxRoleAgent::init() { KxAgentProbe::Note("KxRoleAgent", "init"); }

void KxRoleAgent::shutdown() { KxAgentProbe::Note("KxRoleAgent", "shutdown"); }

unsigned int KxRoleAgent::lookup(const KxInetAddress&, const KxUser&) const { return 0; }
