/*
 * Waits out the pause, loads the live database file through the agent, then sets the cache idle
 * and tells the agent that the first load has ended. These closing steps stand after the catch
 * blocks, so a load that throws still reaches them.
 */
#include "KxDbLoaderThread.h"

#include "KxCategoryAgent.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxLogger.h"

KxDbLoaderThread::KxDbLoaderThread(KxDbTransferConfigurationCache* cache, long pauseMs, KxCategoryAgent* agent)
    : m_cache(cache), m_pauseMs(pauseMs), m_agent(agent) {}

// Called here because Run uses members of this class, which are gone once the base destructor
// runs.
KxDbLoaderThread::~KxDbLoaderThread() { Shutdown(); }

void KxDbLoaderThread::Run() {
  KxThread::Sleep(m_pauseMs);
  KxCategoryAgent* agent = m_agent != nullptr ? m_agent : KxCategoryAgent::itself();
  if (m_cache != nullptr) m_cache->SetState(KxDbTransfer::STATE_LOADING);
  if (agent != nullptr) {
    try {
      agent->loadDatabase(KxDbTransfer::s_databaseFilename, KxDbTransfer::s_databaseFilename);
    } catch (const std::exception& ex) {
      // A service call failed; the first load has ended all the same, and
      // the transfer timer waits for that.
      kstr::diag::KxLogger log("FilteringService.Categories.Load");
      DIAG_LOG(log, kstr::diag::LV_ERROR, "KxDbLoaderThread: first load failed: " << ex.what());
    } catch (...) {
    }
  }
  if (m_cache != nullptr) {
    m_cache->SetState(KxDbTransfer::STATE_IDLE);
    m_cache->SetBytesDone(0);
  }
  if (agent != nullptr) agent->InitialDBLoaded();
}
