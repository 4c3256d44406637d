#ifndef KXROLEAGENT_H
#define KXROLEAGENT_H

#include "KxInetAddress.h"
#include "KxUser.h"
#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxRoleAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxRoleAgent)

  KxRoleAgent();
  ~KxRoleAgent() override;
  KxRoleAgent(const KxRoleAgent&) = delete;
  KxRoleAgent& operator=(const KxRoleAgent&) = delete;

  // The published agent, or null.
  static KxRoleAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  // The role id of the user at that address (0: the super-administrator
  // role while roles are not loaded).
  virtual unsigned int lookup(const KxInetAddress& source, const KxUser& user) const;
};

#endif
