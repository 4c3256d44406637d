#ifndef KXDBLOADERTHREAD_H
#define KXDBLOADERTHREAD_H

#include "KxThread.h"

class KxCategoryAgent;
class KxDbTransferConfigurationCache;

// Performs the service's first master database load: after a short pause it
// loads the live file under its own name through the published category
// agent, resets the transfer cache and posts the agent's InitialDBLoaded,
// whatever the load's outcome. Run once; Stop does nothing (the load is not
// interruptible), so ending the thread waits for the load.
class KxDbLoaderThread : public KxThread {
 public:
  // `cache` may be null; it is not owned and must outlive the thread. `agent`
  // is the agent to load into (not owned, outlives the thread); null means
  // the published agent, read when the pause ends.
  explicit KxDbLoaderThread(KxDbTransferConfigurationCache* cache, long pauseMs = 1000,
                            KxCategoryAgent* agent = nullptr);
  ~KxDbLoaderThread() override;

  void Run() override;

 private:
  KxDbTransferConfigurationCache* m_cache;
  long m_pauseMs;
  KxCategoryAgent* const m_agent;
};

#endif
