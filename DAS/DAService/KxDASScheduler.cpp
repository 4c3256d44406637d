#include "KxDASScheduler.h"

#include "KxDASConfig.h"

KxDASScheduler::KxDASScheduler(KxDASConfig& config, KxDASIniParams& params) : m_tDASConfig(config), m_rParams(params) {
  m_tDASConfig.SetScheduler(this);
}

KxDASScheduler::~KxDASScheduler() { m_tDASConfig.SetScheduler(nullptr); }

void KxDASScheduler::UpdateConfig() { ++m_updateConfigCalls; }
