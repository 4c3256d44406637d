#ifndef KXCATENGINEAGENT_H
#define KXCATENGINEAGENT_H

#include <atomic>
#include <vector>
#include "KxServerManagerBase.h"
#include "KxAgent.h"
#include "KxSingleton.h"
#include "cKXCategory.h"

class KxInetAddress;
class KxUrl;

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxCatEngineAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxCatEngineAgent)

  KxCatEngineAgent();
  ~KxCatEngineAgent() override;
  KxCatEngineAgent(const KxCatEngineAgent&) = delete;
  KxCatEngineAgent& operator=(const KxCatEngineAgent&) = delete;

  // The published agent, or null.
  static KxCatEngineAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  KxHealthDataItem_t GetHealthData() const;

  std::atomic<bool> m_catEngineDeclaringDown{false};

  // Whether the engine's host is known to run (never, until the engine
  // client exists); read without a lock.
  std::atomic<bool> m_ruleDeskRunning{false};
  // Appends the engine's categories for the URL (none until the engine
  // client exists). Never throws for network or protocol failures.
  virtual void CatEngineLookup(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats);
};

#endif
