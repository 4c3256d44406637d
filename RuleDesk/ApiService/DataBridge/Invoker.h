#ifndef RULEDESK_INVOKER_H
#define RULEDESK_INVOKER_H

#include <memory>

#include "CommandBase.h"

class BrokerAgent;

// Runs a committed transaction's commands through one writing broker agent.
// For now the least form: it checks the agent's view in under its view lock
// and leaves every command as it is.
class Invoker {
 public:
  explicit Invoker(std::shared_ptr<BrokerAgent> agent);

  // Throws what the broker throws (after the agent has counted it).
  void ProcessCommands(CommandBase::Commands_t& commands);

 private:
  std::shared_ptr<BrokerAgent> m_pBrokerAgent;
};

#endif
