#include "KxCategoryAgent.h"

#include "KxAgentProbe.h"

KxCategoryAgent::KxCategoryAgent() { KxAgentProbe::Note("KxCategoryAgent", "create"); }

KxCategoryAgent::~KxCategoryAgent() {
  KxAgentProbe::Note("KxCategoryAgent", "delete");
  if (Slot() == this) Slot() = nullptr;
}

void KxCategoryAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxCategoryAgent", "setYourself");
}

void KxCategoryAgent::init() { KxAgentProbe::Note("KxCategoryAgent", "init"); }

void KxCategoryAgent::shutdown() { KxAgentProbe::Note("KxCategoryAgent", "shutdown"); }

unsigned short KxCategoryAgent::s_MessageBoardsAndClubsCatNumber = 112;

void KxCategoryAgent::lookup(KxUrl&, std::vector<cKXCategory>&, KxUrl&, bool& isSafeSearch,
                             bool& isRecommendRealTimeContentScan, bool& isSecurityOverride, unsigned int,
                             KxDALTConnection*) {
  isSafeSearch = isRecommendRealTimeContentScan = isSecurityOverride = false;
}
