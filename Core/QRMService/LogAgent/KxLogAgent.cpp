#include "KxLogAgent.h"

#include "KxAgentProbe.h"
#include "KxUserPathCache.h"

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

std::shared_ptr<KxUserPathCache> KxLogAgent::GetUserPathCache() const {
  std::lock_guard<std::mutex> guard(m_userPathCacheLock);
  return m_userPathCache;
}

void KxLogAgent::SetUserPathCache(std::shared_ptr<KxUserPathCache> cache) {
  std::lock_guard<std::mutex> guard(m_userPathCacheLock);
  m_userPathCache = std::move(cache);
}
