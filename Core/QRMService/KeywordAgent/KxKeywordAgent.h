#ifndef KXKEYWORDAGENT_H
#define KXKEYWORDAGENT_H

#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxKeywordAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxKeywordAgent)

  KxKeywordAgent();
  ~KxKeywordAgent() override;
  KxKeywordAgent(const KxKeywordAgent&) = delete;
  KxKeywordAgent& operator=(const KxKeywordAgent&) = delete;

  // The published agent, or null.
  static KxKeywordAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;
};

#endif
