#ifndef KXSTATEAGENT_H
#define KXSTATEAGENT_H

#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxStateAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxStateAgent)

  KxStateAgent();
  ~KxStateAgent() override;
  KxStateAgent(const KxStateAgent&) = delete;
  KxStateAgent& operator=(const KxStateAgent&) = delete;

  // The published agent, or null.
  static KxStateAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;
};

#endif
