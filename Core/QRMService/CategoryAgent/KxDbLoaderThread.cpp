#include "KxDbLoaderThread.h"

#include "KxCategoryAgent.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"

KxDbLoaderThread::KxDbLoaderThread(KxDbTransferConfigurationCache* cache, long pauseMs)
    : m_cache(cache), m_pauseMs(pauseMs) {}

KxDbLoaderThread::~KxDbLoaderThread() { Shutdown(); }

void KxDbLoaderThread::Run() {
  KxThread::Sleep(m_pauseMs);
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (m_cache != nullptr) m_cache->SetState(KxDbTransfer::STATE_LOADING);
  if (agent != nullptr) agent->loadDatabase(KxDbTransfer::s_databaseFilename, KxDbTransfer::s_databaseFilename);
  if (m_cache != nullptr) {
    m_cache->SetState(KxDbTransfer::STATE_IDLE);
    m_cache->SetBytesDone(0);
  }
  if (agent != nullptr) agent->InitialDBLoaded();
}
