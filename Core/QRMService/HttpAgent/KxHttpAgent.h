#ifndef KXHTTPAGENT_H
#define KXHTTPAGENT_H

#include <string>
#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxHttpAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxHttpAgent)

  explicit KxHttpAgent(std::string rootPath);
  ~KxHttpAgent() override;
  KxHttpAgent(const KxHttpAgent&) = delete;
  KxHttpAgent& operator=(const KxHttpAgent&) = delete;

  // The published agent, or null.
  static KxHttpAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  // The block-page template root.
  const std::string& GetRootPath() const { return m_rootPath; }

 private:
  std::string m_rootPath;
};

#endif
