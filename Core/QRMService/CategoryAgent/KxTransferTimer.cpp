#include "KxTransferTimer.h"

#include "KxCategoryAgent.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxDbTransferTypes.h"

const char* const KxTransferTimer::s_forceDownload = "forceDownload.txt";

namespace {
// How long one wait for the first load lasts before the exit flag is read.
constexpr long kLoadPollMs = 20;
}  // namespace

KxTransferTimer::KxTransferTimer(KxDbTransferConfigurationCache* cache, KxCategoryAgent* agent)
    : m_cache(cache), m_agent(agent) {}

KxTransferTimer::~KxTransferTimer() { Shutdown(); }

void KxTransferTimer::transfer(eEventType event) {
  m_event = event;
  m_wake.Post();
}

void KxTransferTimer::cancel() {
  std::lock_guard<std::mutex> lock(m_transferLock);
  if (m_cache == nullptr) return;
  m_cache->SetBytesDone(0);
  m_cache->SetState(KxDbTransfer::STATE_IDLE);
}

void KxTransferTimer::Stop() {
  cancel();
  m_exit = true;
  m_wake.Post();
}

void KxTransferTimer::Run() {
  // The agent's wait has no limit; polling it keeps Stop able to end us
  // when the first load never comes.
  while (!m_exit) {
    // The agent that started us, not the published slot: tests swap the slot
    // while a service's timer runs.
    KxCategoryAgent* agent = m_agent != nullptr ? m_agent : KxCategoryAgent::itself();
    if (agent != nullptr ? agent->WaitForDBLoad(kLoadPollMs) : (KxThread::Sleep(kLoadPollMs), false)) break;
  }
  if (m_exit) return;
  m_pastInitialLoad = true;
  while (!m_exit) {
    m_wake.Wait();
    m_wake.Reset();
    if (m_exit) break;
    const eEventType event = m_event.exchange(EVENT_NONE);
    if (event == EVENT_NONE) continue;
    m_lastEvent = event;
    ++m_eventsTaken;
  }
}
