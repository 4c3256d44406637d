#ifndef KXQUOTAAGENT_H
#define KXQUOTAAGENT_H

#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxQuotaAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxQuotaAgent)

  explicit KxQuotaAgent(bool runAsUnitTest);
  ~KxQuotaAgent() override;
  KxQuotaAgent(const KxQuotaAgent&) = delete;
  KxQuotaAgent& operator=(const KxQuotaAgent&) = delete;

  // The published agent, or null.
  static KxQuotaAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  bool RunsAsUnitTest() const { return m_runAsUnitTest; }

 private:
  bool m_runAsUnitTest;
};

#endif
