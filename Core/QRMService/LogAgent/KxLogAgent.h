#ifndef KXLOGAGENT_H
#define KXLOGAGENT_H

#include <memory>
#include <mutex>

#include "KxAgent.h"
#include "KxLogRequest.h"
#include "KxSingleton.h"

class KxUserPathCache;

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxLogAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxLogAgent)

  KxLogAgent();
  ~KxLogAgent() override;
  KxLogAgent(const KxLogAgent&) = delete;
  KxLogAgent& operator=(const KxLogAgent&) = delete;

  // The published agent, or null.
  static KxLogAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  // Queues a copy of the request for the logger threads.
  virtual void log(const KxLogRequest& request);

  // The shared user path cache, or none (UseLoginID off, or not yet made).
  // Thread-safe.
  std::shared_ptr<KxUserPathCache> GetUserPathCache() const;
  // Replaces it (tests, and the agent's own initialisation).
  void SetUserPathCache(std::shared_ptr<KxUserPathCache> cache);

 private:
  mutable std::mutex m_userPathCacheLock;
  std::shared_ptr<KxUserPathCache> m_userPathCache;
};

#endif
